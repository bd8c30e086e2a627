"""End-to-end tests of saving on the real program under Xvfb, against a
machine that is not friendly: a file with an access control list and user
attributes, links that lead out of the home folder, a FIFO where the file
was, a long chain of links, a text with a lone surrogate, a name typed with
a dot in it, and, with the program run as a user of its own, files that
other users own.
Run: python3 test_saving.py <quibbet binary>"""

import base64
import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import TITLE, EditorWindowTest, answer_when_shown, main, menu, open_script, type_text  # noqa: E402

FORBIDDEN = "forbidden path: "
LOOP = "Too many levels of symbolic links (os error 40)"
DENIED = "Permission denied (os error 13)"


def tool(*command):
    """Runs an acl or attr tool; answers (exit status, output)."""
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def acl_of(path):
    return tool("getfacl", "--numeric", "--omit-header", "--absolute-names", path)[1]


def user_attributes_of(path):
    return tool("getfattr", "--dump", "--absolute-names", "--match=^user\\.", path)[1]


def spare_ids(count):
    """The first of `count` ids that this machine gives no user and no group, or None."""
    def given(lookup, n):
        try:
            lookup(n)
            return True
        except KeyError:
            return False
    for base in (47100, 52300, 58700):
        if not any(given(pwd.getpwuid, base + i) or given(grp.getgrgid, base + i) for i in range(count)):
            return base
    return None


def access_as(person, path):
    """What `person` ((uid, gid, other groups)) may do with `path`, by the
    system's own check, as "rwx" with "-" for each thing it may not."""
    uid, gid, groups = person
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([gid, *groups])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            os.write(write_end, "".join(letter if os.access(path, flag) else "-"
                                        for letter, flag in (("r", os.R_OK), ("w", os.W_OK), ("x", os.X_OK))).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        answer = f.read().decode()
    os.waitpid(pid, 0)
    return answer


class SavingTest(EditorWindowTest):
    def write(self, name, data):
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def outside(self):
        """A folder of its own outside the program's home."""
        folder = tempfile.mkdtemp(prefix="quibbet-e2e-outside-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def save(self, name):
        """Save from the menu, done once the title shows the document clean."""
        menu(self.s, "file-save")
        self.s.wait_for(f"{TITLE} === {name!r}")

    def test_a_save_keeps_the_access_control_list_and_user_attributes(self):
        s = self.s
        path = self.write("nda.quibbet", b"# 1\nAmy: secret\n")
        os.chmod(path, 0o600)
        status, output = tool("setfacl", "-m", "u:65534:r", path)
        if status != 0:
            self.skipTest(f"this file system takes no access control lists: {output}")
        has_attributes = tool("setfattr", "-n", "user.quibbet.origin", "-v", "scan", path)[0] == 0
        acl, attributes = acl_of(path), user_attributes_of(path)
        self.assertIn("group::---", acl)

        open_script(s, path)
        type_text(s, "Ben: more\n")
        s.wait_for(f"{TITLE} === 'nda.quibbet \u2022'")
        self.save("nda.quibbet")
        self.assertEqual(self.read(path), b"Ben: more\n# 1\nAmy: secret\n")
        self.assertEqual(acl_of(path), acl)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
        if has_attributes:
            self.assertIn('user.quibbet.origin="scan"', attributes)
            self.assertEqual(user_attributes_of(path), attributes)

    def test_writes_through_links_out_of_home_are_refused(self):
        s = self.s
        outside = self.outside()
        kept = os.path.join(outside, "kept.txt")
        with open(kept, "w") as f:
            f.write("outside")
        os.makedirs(os.path.join(self.home, "sub"))
        relative_out = os.path.relpath(kept, os.path.join(self.home, "sub"))
        cases = [
            ("a direct path", kept, None),
            ("an absolute link", os.path.join(self.home, "abs.txt"), kept),
            ("a relative link", os.path.join(self.home, "sub", "rel.txt"), relative_out),
            ("a dangling link", os.path.join(self.home, "dangling.txt"), os.path.join(outside, "new.txt")),
            ("a linked folder", os.path.join(self.home, "linked", "kept.txt"), None),
        ]
        os.symlink(outside, os.path.join(self.home, "linked"))
        for why, path, link in cases:
            with self.subTest(why):
                if link:
                    os.symlink(link, path)
                self.assertEqual(s.invoke("platform:fs.writeTextFile", {"path": path, "text": "changed"}),
                                 ["err", FORBIDDEN + path])
                data = base64.b64encode(b"PK-not-really").decode()
                self.assertEqual(s.invoke("platform:fs.writeFile", {"path": path, "data": data}),
                                 ["err", FORBIDDEN + path])
                self.assertEqual(self.read(kept), b"outside")
                self.assertEqual(sorted(os.listdir(outside)), ["kept.txt"])
                if link:
                    self.assertEqual(os.readlink(path), link)
        # A link that stays inside home writes where it leads.
        os.symlink("sub/in.txt", os.path.join(self.home, "in.txt"))
        self.assertEqual(s.invoke("platform:fs.writeTextFile", {"path": os.path.join(self.home, "in.txt"),
                                                                 "text": "inside"}), ["ok", None])
        self.assertEqual(self.read(os.path.join(self.home, "sub", "in.txt")), b"inside")

    def test_a_fifo_where_the_file_was_is_left_as_it_is(self):
        s = self.s
        path = self.write("vol.quibbet", b"# 1\nAmy: first\n")
        open_script(s, path)
        type_text(s, "Ben: mine\n")
        s.wait_for(f"{TITLE} === 'vol.quibbet \u2022'")
        # The file is now a link to a FIFO: the save asks first (the file
        # cannot be read), then fails with what is there, and nothing waits.
        fifo = os.path.join(self.home, "pipe")
        os.mkfifo(fifo)
        os.remove(path)
        os.symlink(fifo, path)
        menu(s, "file-save")
        answer_when_shown(s, button="Overwrite")
        deadline = time.time() + 20
        while True:
            dialogs = [d for d in s.shown_dialogs() if d.get("title", "").startswith("Couldn't save")]
            if dialogs or time.time() > deadline:
                break
            time.sleep(0.1)
        [dialog] = dialogs
        self.assertEqual(dialog["title"], "Couldn't save \"vol.quibbet\".")
        self.assertEqual(dialog["message"], fifo + " is a FIFO, not a regular file")
        s.answer_dialog(button="OK")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(os.readlink(path), fifo)
        self.assertEqual(s.execute(TITLE), "vol.quibbet \u2022")
        self.assertEqual(sorted(os.listdir(self.home)).count("pipe"), 1)
        self.assertFalse([n for n in os.listdir(self.home) if ".tmp." in n])

    def test_a_chain_of_forty_links_saves_and_one_more_fails(self):
        s = self.s

        def chain(prefix, links):
            target = self.write(prefix + ".quibbet", b"# 1\nAmy: old\n")
            for i in range(links):
                os.symlink(f"{prefix}{i + 1}" if i + 1 < links else os.path.basename(target),
                           os.path.join(self.home, f"{prefix}{i}"))
            return os.path.join(self.home, prefix + "0"), target

        start, target = chain("l", 40)
        open_script(s, start)
        type_text(s, "Ben: new\n")
        s.wait_for(f"{TITLE} === 'l0 \u2022'")
        self.save("l0")
        self.assertEqual(self.read(target), b"Ben: new\n# 1\nAmy: old\n")
        self.assertTrue(all(os.path.islink(os.path.join(self.home, f"l{i}")) for i in range(40)))

        start, target = chain("m", 41)
        self.assertEqual(s.invoke("write_file_atomic", {"path": start, "contents": "new"}), ["err", LOOP])
        self.assertEqual(self.read(target), b"# 1\nAmy: old\n")

    def test_a_folder_link_flipping_during_saves_leaves_nothing_behind(self):
        s = self.s
        inside = os.path.join(self.home, "a")
        os.makedirs(inside)
        outside = self.outside()
        flip = os.path.join(self.home, "flip")
        os.symlink("a", flip)
        stop = threading.Event()

        def flipper():
            spare = os.path.join(self.home, ".flip-next")
            for i in range(2_000_000):
                if stop.is_set():
                    return
                os.symlink("a" if i % 2 else outside, spare)
                os.replace(spare, flip)

        thread = threading.Thread(target=flipper)
        thread.start()
        try:
            # Script saves (no scope), then file-service writes (home only).
            answers = {}
            for name, args in (("write_file_atomic", "{ path, contents: 'saved' }"),
                               ("platform:fs.writeTextFile", "{ path, text: 'saved' }")):
                answers[name] = s.execute_async(f"""
                    const [path, done] = arguments;
                    (async () => {{
                      const answers = {{}};
                      for (let i = 0; i < 150; i++) {{
                        let answer;
                        try {{ await window.__quibbet.invoke({name!r}, {args}); answer = 'ok'; }}
                        catch (error) {{ answer = String(error); }}
                        answers[answer] = (answers[answer] || 0) + 1;
                      }}
                      return answers;
                    }})().then(done);
                    """, os.path.join(flip, "s.quibbet"))
                if name == "write_file_atomic":
                    # Saves land on either side, each whole, none split.
                    self.assertLessEqual(set(os.listdir(outside)), {"s.quibbet"})
                    for saved in os.listdir(outside):
                        os.remove(os.path.join(outside, saved))
        finally:
            stop.set()
            thread.join()
        self.assertEqual(set(answers["write_file_atomic"]), {"ok"})
        self.assertLessEqual(set(answers["platform:fs.writeTextFile"]),
                             {"ok", FORBIDDEN + os.path.join(flip, "s.quibbet")})
        self.assertEqual(os.listdir(outside), [])
        self.assertLessEqual(set(os.listdir(inside)), {"s.quibbet"})

    def test_a_text_with_a_lone_surrogate_saves_and_stays_in_the_editor(self):
        s = self.s
        path = self.write("vol.quibbet", b"# 1\nAmy: hi\n")
        open_script(s, path)
        # A lone half of a pair, typed into the editor as any text is.
        type_text(s, "Ben: \ud800!\n")
        s.wait_for(f"{TITLE} === 'vol.quibbet \u2022'")
        has_lone = "return document.querySelector('.cm-content').textContent.includes('\\ud800')"
        self.assertTrue(s.execute(has_lone))
        self.save("vol.quibbet")
        self.assertEqual(self.read(path), b"Ben: \xef\xbf\xbd!\n# 1\nAmy: hi\n")
        self.assertTrue(s.execute(has_lone))
        # The file the save made is not taken for a change on disk.
        type_text(s, "Cy: again\n")
        s.wait_for(f"{TITLE} === 'vol.quibbet \u2022'")
        self.save("vol.quibbet")
        self.assertEqual(s.shown_dialogs(), [])
        self.assertEqual(self.read(path), b"Ben: \xef\xbf\xbd!\nCy: again\n# 1\nAmy: hi\n")

    def test_a_name_typed_with_a_dot_in_it_gets_the_scripts_extension(self):
        s = self.s
        folder = os.path.join(self.home, "scripts")
        os.makedirs(folder)
        type_text(s, "Amy: hi\n")
        menu(s, "file-save-as")
        answer_when_shown(s, path=os.path.join(folder, "ワンピース Vol. 1"))
        s.wait_for(f"{TITLE} === 'ワンピース Vol. 1.quibbet'")
        self.assertEqual(os.listdir(folder), ["ワンピース Vol. 1.quibbet"])


class SavingAsAnotherUserTest(EditorWindowTest):
    """The program run as a user of its own, the writer, whose home holds
    files that other users own: spare ids that nobody on this machine has,
    taken on through setpriv (only root may)."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run the program as another user")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is missing")
        base = spare_ids(15)
        if base is None:
            self.skipTest("this machine has no spare user and group ids for the test")
        self.old_group, self.writer_group = base + 10, base + 11
        self.owner = (base, self.old_group, ())
        self.writer = (base + 1, self.writer_group, ())
        self.people = {
            "the old owner": self.owner,
            "a third user in the writer's group": (base + 2, self.writer_group, ()),
            "a member of the old group": (base + 3, self.old_group, ()),
            "an outsider": (base + 4, base + 12, ()),
            "the writer": self.writer,
        }
        self.env = {"QUIBBET_E2E_AS": f"--reuid={base + 1} --regid={self.writer_group} --clear-groups"}
        super().setUp()

    def prepare_home(self):
        if access_as(self.writer, os.path.dirname(self.home))[2] != "x":
            self.skipTest("the writer cannot reach the folder the test's home is in")
        os.chown(self.home, self.writer[0], self.writer[1])
        # Other users reach the files, so that what they may do is the files' own say.
        os.chmod(self.home, 0o711)
        # The display's key, where the writer can read it.
        if os.environ.get("XAUTHORITY"):
            key = os.path.join(self.home, ".Xauthority")
            shutil.copyfile(os.environ["XAUTHORITY"], key)
            os.chown(key, self.writer[0], self.writer[1])
            self.env["XAUTHORITY"] = key

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def theirs(self, name, owner, group, mode, acl=None):
        """A file in the writer's home that `owner` owns; with `acl`, the
        entries setfacl adds (the test is skipped where the file system
        takes no lists)."""
        path = os.path.join(self.home, name)
        if os.path.lexists(path):
            os.remove(path)
        with open(path, "wb") as f:
            f.write(b"# 1\nAmy: theirs\n")
        os.chown(path, owner, group)
        os.chmod(path, mode)
        if acl:
            status, output = tool("setfacl", "-m", acl, path)
            if status != 0:
                self.skipTest(f"this file system takes no access control lists: {output}")
        return path

    def edit_and_save(self, path):
        """The user's edit and File > Save; answers the "Couldn't save"
        dialog's message, or None once the title shows the document clean."""
        s = self.s
        name = os.path.basename(path)
        open_script(s, path)
        type_text(s, "Ben: mine\n")
        dirty = name + " \u2022"
        s.wait_for(f"{TITLE} === {dirty!r}")
        menu(s, "file-save")
        deadline = time.time() + 60
        while time.time() < deadline:
            dialogs = [d for d in s.shown_dialogs() if d.get("title", "").startswith("Couldn't save")]
            if dialogs:
                [dialog] = dialogs
                self.assertEqual(dialog["title"], f"Couldn't save \"{name}\".")
                s.answer_dialog(button="OK")
                return dialog["message"]
            if s.execute(TITLE) == name:
                return None
            time.sleep(0.1)
        self.fail("the save neither ended nor failed")

    def test_a_file_the_writer_may_only_read_is_not_replaced(self):
        uid, old_group = self.owner[0], self.old_group
        path = self.theirs("theirs.quibbet", uid, old_group, 0o644)
        before = os.stat(path)
        self.assertEqual(self.edit_and_save(path), DENIED)
        after = os.stat(path)
        self.assertEqual((after.st_ino, after.st_uid, after.st_mode), (before.st_ino, before.st_uid, before.st_mode))
        self.assertEqual(self.read(path), b"# 1\nAmy: theirs\n")
        self.assertEqual(self.s.execute(TITLE), "theirs.quibbet \u2022")
        # The same command with the writer's own read-only file, and with a
        # list that lets the writer only read.
        cases = [
            ("its own read-only file", self.writer[0], self.writer_group, 0o444, None),
            ("a list lets it only read", uid, old_group, 0o666, f"u:{self.writer[0]}:r"),
        ]
        for why, owner, group, mode, acl in cases:
            with self.subTest(why):
                other = self.theirs("other.quibbet", owner, group, mode, acl)
                self.assertEqual(self.s.invoke("write_file_atomic", {"path": other, "contents": "new"}),
                                 ["err", DENIED])
                self.assertEqual(self.read(other), b"# 1\nAmy: theirs\n")
        self.assertFalse([n for n in os.listdir(self.home) if ".tmp." in n])

    def test_a_save_gives_nobody_access_they_did_not_have(self):
        uid, writer = self.owner[0], self.writer[0]
        # The file a list lets the writer write, saved from the menu.
        path = self.theirs("theirs.quibbet", uid, self.old_group, 0o664, f"u:{writer}:rw")
        before = {who: access_as(person, path) for who, person in self.people.items()}
        self.assertIsNone(self.edit_and_save(path))
        self.assertEqual(self.read(path), b"Ben: mine\n# 1\nAmy: theirs\n")
        self.check_nobody_gained(path, before, "saved from the menu")
        # Through the same command: a file nobody else may read, and the
        # writer's own file in a group it is not in.
        cases = [
            ("nobody else may read", uid, self.old_group, 0o660, f"u:{writer}:rw"),
            ("the writer's own file in another group", writer, self.old_group, 0o664, None),
        ]
        for why, owner, group, mode, acl in cases:
            with self.subTest(why):
                other = self.theirs("other.quibbet", owner, group, mode, acl)
                before = {who: access_as(person, other) for who, person in self.people.items()}
                self.assertEqual(self.s.invoke("write_file_atomic", {"path": other, "contents": "new"}), ["ok", None])
                self.assertEqual(self.read(other), b"new")
                self.check_nobody_gained(other, before, why)

    def check_nobody_gained(self, path, before, why):
        info = os.stat(path)
        self.assertEqual((info.st_uid, info.st_gid), (self.writer[0], self.writer_group), why)
        for who, person in self.people.items():
            after = access_as(person, path)
            gained = [bit for bit, had in zip(after, before[who]) if bit != "-" and had == "-"]
            self.assertEqual(gained, [], f"{why}: {who} had {before[who]}, now {after}")
        self.assertEqual(access_as(self.writer, path), before["the writer"], f"{why}: the writer keeps its access")


if __name__ == "__main__":
    main()
