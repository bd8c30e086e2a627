"""Time of a save that replaces an existing script, through the page's own
`write_file_atomic` in the real program (run under Xvfb), beside an anchor
program (another build, such as the one before a change) doing the same:
    xvfb-run -a python3 bench/save_replace.py build/quibbet <anchor quibbet>
Both programs stay up; in each round each side saves a batch of 1 KiB
texts and a batch of 1 MiB texts over the same file, the side that goes
first alternating from round to round. Prints per save: the median over
the rounds, their spread (lowest to highest), and the CPU time of the
program and its web processes; and the load average before and after."""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import program  # noqa: E402

ROUNDS = 9
BATCHES = (("1 KiB", 1024, 60), ("1 MiB", 1024 * 1024, 12))


class Side:
    def __init__(self, name, binary):
        self.name = name
        program.BINARY = os.path.abspath(binary)
        self.home = program.fresh_home("quibbet-bench-", {"vol.quibbet": "# 1\nAmy: old\n"})
        self.driver, self.s = program.start_program(self.home)
        self.s.call("POST", "/timeouts", {"script": 600_000})
        with open(os.path.join(self.home, "pid")) as f:
            self.pid = int(f.read())
        self.times = {label: [] for label, _, _ in BATCHES}
        self.cpu = {label: [] for label, _, _ in BATCHES}

    def batch(self, label, size, count):
        cpu = program.tree_cpu_seconds(self.pid)
        elapsed = self.s.execute_async("""
            const [path, size, count, done] = arguments;
            (async () => {
              const text = 'q'.repeat(size - 1) + '\\n';
              const t0 = performance.now();
              for (let i = 0; i < count; i++)
                await window.__quibbet.invoke('write_file_atomic', { path, contents: text });
              done(performance.now() - t0);
            })();
            """, os.path.join(self.home, "vol.quibbet"), size, count)
        self.times[label].append(elapsed / count)
        self.cpu[label].append((program.tree_cpu_seconds(self.pid) - cpu) * 1000 / count)

    def stop(self):
        program.stop_program(self.driver, self.s)
        shutil.rmtree(self.home, ignore_errors=True)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: save_replace.py <quibbet> <anchor quibbet>")
    load_before = os.getloadavg()
    sides = [Side("this build", sys.argv[1]), Side("anchor", sys.argv[2])]
    try:
        for side in sides:  # a first batch each, not counted
            side.batch("1 KiB", 1024, 20)
            for label in side.times:
                side.times[label].clear()
                side.cpu[label].clear()
        for round_ in range(ROUNDS):
            for side in sides if round_ % 2 == 0 else sides[::-1]:
                for label, size, count in BATCHES:
                    side.batch(label, size, count)
            time.sleep(0.2)
    finally:
        for side in sides:
            side.stop()
    load_after = os.getloadavg()
    print(f"a save replacing a script through write_file_atomic, per save, {ROUNDS} rounds:")
    for label, _, count in BATCHES:
        print(f"  {label} texts, batches of {count}:")
        for side in sides:
            t, c = side.times[label], side.cpu[label]
            print(f"    {side.name:<10} median {median(t):7.3f} ms  spread {min(t):7.3f} to {max(t):7.3f} ms"
                  f"  CPU {median(c):6.3f} ms")
    print("load average before: {:.2f} {:.2f} {:.2f}, after: {:.2f} {:.2f} {:.2f}".format(*load_before, *load_after))


main()
