"""The desktop as a user drives it under Xvfb: windows found by their X
role (the program's window label), real X key events with xdotool after
focusing the window explicitly (there is no window manager), and the menu
bar read and clicked through the accessibility tree (AT-SPI; the test runs
inside its own D-Bus session)."""

import re
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def _run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False).stdout


def window_roles():
    """{role: X window id} of every top-level window that has a role."""
    roles = {}
    for wid in re.findall(r"^\s+(0x[0-9a-f]+)", _run("xwininfo", "-root", "-children"), re.M):
        match = re.search(r'WM_WINDOW_ROLE\(STRING\) = "([^"]*)"', _run("xprop", "-id", wid, "WM_WINDOW_ROLE"))
        if match:
            roles[match.group(1)] = wid
    return roles


def window_title(wid):
    match = re.search(r'= "(.*)"', _run("xprop", "-id", wid, "_NET_WM_NAME"))
    return match.group(1) if match else None


def wait_for(predicate, timeout=60, what="condition"):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def wait_for_window(role, timeout=60):
    return wait_for(lambda: window_roles().get(role), timeout, f"the window {role}")


def is_viewable(wid):
    return "IsViewable" in _run("xwininfo", "-id", wid)


def window_size(wid):
    """(width, height) of the window, as the X server has it."""
    info = _run("xwininfo", "-id", wid)
    return int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1))


def focus(role):
    wid = wait_for_window(role)
    # A window exists a while before it is mapped, and only a mapped window
    # takes the focus (and keys): on a busy machine that while is long.
    wait_for(lambda: is_viewable(wid), what=f"the window {role} to be shown")
    subprocess.run(["xdotool", "windowraise", wid], check=True)
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
    time.sleep(0.3)
    return wid


def focused_window():
    """The X id of the window that has the keyboard focus."""
    return "0x%x" % int(_run("xdotool", "getwindowfocus").strip() or 0)


def icon_sizes(wid):
    """The sizes, as (width, height), of the icons the window shows."""
    found = re.findall(r"Icon \((\d+) x (\d+)\)", _run("xprop", "-id", wid, "_NET_WM_ICON"))
    return {(int(w), int(h)) for w, h in found}


def key(*combos):
    for combo in combos:
        subprocess.run(["xdotool", "key", combo], check=True)
        time.sleep(0.15)


def set_layout(layout):
    subprocess.run(["setxkbmap", layout], check=True)
    time.sleep(0.3)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


def raise_window(role):
    wid = wait_for_window(role)
    subprocess.run(["xdotool", "windowraise", wid], check=True)
    return wid


def screenshot(path, wid=None):
    subprocess.run(["import", "-window", wid or "root", path], check=True)


def _children(node):
    return [node.get_child_at_index(i) for i in range(node.get_child_count())]


def _find(node, predicate, depth=0):
    if predicate(node):
        return node
    if depth > 12:
        return None
    for child in _children(node):
        found = _find(child, predicate, depth + 1)
        if found:
            return found
    return None


def frame(label):
    """The accessible frame of the window with this label."""

    def look():
        desktop = Atspi.get_desktop(0)
        for app in _children(desktop):
            if app.get_name() != "quibbet":
                continue
            for window in _children(app):
                if window.get_accessible_id() == label:
                    return window
        return None

    return wait_for(look, what=f"the accessible window {label}")


def menu_bar(label):
    return _find(frame(label), lambda n: n.get_role() == Atspi.Role.MENU_BAR)


def menu_item(label, item_id):
    return _find(menu_bar(label), lambda n: n.get_accessible_id() == item_id)


def top_menu(label, name):
    return next(m for m in _children(menu_bar(label)) if m.get_name() == name)


def is_enabled(node):
    return node.get_state_set().contains(Atspi.StateType.SENSITIVE)


def click(node):
    node.do_action(0)
    time.sleep(0.3)


def read_menu(node):
    """The entries of a menu: ("---",), ("menu", name, entries) or
    (id, name, key binding) for an item."""
    entries = []
    for child in _children(node):
        role = child.get_role()
        if role == Atspi.Role.SEPARATOR:
            entries.append(("---",))
        elif role == Atspi.Role.MENU:
            entries.append(("menu", child.get_name(), read_menu(child)))
        else:
            binding = child.get_key_binding(0) if child.get_n_actions() else ""
            accelerator = binding.split(";")[-1] if binding else ""
            entries.append((child.get_accessible_id() or "", child.get_name(), accelerator))
    return entries
