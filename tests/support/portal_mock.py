#!/usr/bin/python3
"""A desktop's GlobalShortcuts and RemoteDesktop portal backend, for tests. GlobalShortcuts: binds
whatever it is asked to without a dialog, and lets the test press and release a bound shortcut,
refuse binds, or hold a bind's answer back the way a desktop does while its confirmation dialog is
open. RemoteDesktop: grants the keyboard, "shows its dialog" (counts it) for a Start without a
restore token it gave out, records every key symbol it is sent, and lets the test refuse the next
Start or revoke the open sessions.

Runs on the session bus it is given (the test's private one) under the name a .portal file
announces to the real xdg-desktop-portal frontend. Prints "ready" once it owns that name.
The test drives it through com.quorvel.test.PortalMock on /org/freedesktop/portal/desktop.
"""
import uuid

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.quorvelmock"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.impl.portal.RemoteDesktop"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "com.quorvel.test.PortalMock"
PROPERTIES = "org.freedesktop.DBus.Properties"
NO_SUCH = "com.quorvel.test.PortalMock.Error.NotBound"
KEYBOARD = 1
POINTER = 2


class Session(dbus.service.Object):
    def __init__(self, bus, path, backend):
        super().__init__(bus, path)
        self.path = path
        self.backend = backend
        self.bound = []  # (id, description, preferred trigger)
        self.frontend = None
        self.remote = False  # a RemoteDesktop session, not a shortcuts one
        self.restore_token = ""  # what SelectDevices was given

    @dbus.service.method(SESSION)
    def Close(self):
        self.backend.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION)
    def Closed(self):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.UInt32(1)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(1)}


class RemoteDesktop(dbus.service.Object):
    """The RemoteDesktop half of the backend. A desktop shows its consent dialog on Start unless the
    restore token names a grant it made earlier; each token works once, and Start gives a new one.
    A class of its own: dbus-python finds a method by its name and interface along the MRO, and
    both interfaces have a CreateSession."""

    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}",
                         sender_keyword="frontend")
    def CreateSession(self, handle, session_handle, app_id, options, frontend=None):
        self.remote_sessions += 1
        answer = self.create_session(session_handle, frontend)
        self.sessions[str(session_handle)].remote = True
        return answer

    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), {}
        self.select_options.append(",".join(sorted(str(k) for k in options.keys())))
        session.restore_token = str(options.get("restore_token", ""))
        return dbus.UInt32(0), {}

    @dbus.service.method(REMOTE, in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(2), {}
        if session.restore_token in self.tokens:
            self.tokens.discard(session.restore_token)
        else:
            self.dialogs += 1
        code, self.refuse_next_start = self.refuse_next_start, 0
        if code != 0:
            return dbus.UInt32(code), {}
        token = str(uuid.uuid4())
        self.tokens.add(token)
        return dbus.UInt32(0), {"devices": dbus.UInt32(KEYBOARD), "persist_mode": dbus.UInt32(2),
                                "restore_token": dbus.String(token)}

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        if str(session_handle) in self.sessions:
            self.keys.append("%x %s" % (int(keysym), "press" if state else "release"))


class Backend(RemoteDesktop):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.frontends = set()
        self.refuse_code = 0
        self.holding = False
        self.held = []  # (session, shortcuts, reply)
        self.binds = 0
        self.keys = []  # "<keysym hex> press|release", as received
        self.dialogs = 0
        self.remote_sessions = 0
        self.refuse_next_start = 0  # the Response code of the next Start, when not 0
        self.tokens = set()  # restore tokens given out and not yet used
        self.select_options = []  # the option names of each SelectDevices, sorted

    # The portal backend interface, as the frontend calls it.

    @dbus.service.method(SHORTCUTS, in_signature="oosa{sv}", out_signature="ua{sv}",
                         sender_keyword="frontend")
    def CreateSession(self, handle, session_handle, app_id, options, frontend=None):
        return self.create_session(session_handle, frontend)

    def create_session(self, session_handle, frontend):
        path = str(session_handle)
        self.sessions[path] = Session(self.bus, path, self)
        # A frontend that goes away takes its sessions along, as in a desktop's backend.
        if frontend not in self.frontends:
            self.frontends.add(frontend)
            self.bus.watch_name_owner(frontend, lambda owner, f=frontend: self.forget(f, owner))
        self.sessions[path].frontend = frontend
        return dbus.UInt32(0), {"session_handle": dbus.String(session_handle)}

    def forget(self, frontend, owner):
        if owner:
            return
        for path, session in list(self.sessions.items()):
            if session.frontend == frontend:
                del self.sessions[path]
                session.remove_from_connection()

    @dbus.service.method(SHORTCUTS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options, reply,
                      error):
        self.binds += 1
        session = self.sessions.get(str(session_handle))
        if session is None:
            error(dbus.exceptions.DBusException("no such session", name=NO_SUCH))
            return
        if self.holding:
            self.held.append((session, shortcuts, reply))
            return
        self.answer(session, shortcuts, reply, self.refuse_code)

    def answer(self, session, shortcuts, reply, code):
        if code != 0:
            reply(dbus.UInt32(code), {})
            return
        session.bound = [(str(i), str(p.get("description", "")), str(p.get("preferred_trigger", "")))
                         for i, p in shortcuts]
        listed = [(i, {"description": d, "trigger_description": t}) for i, d, t in session.bound]
        reply(dbus.UInt32(0),
              {"shortcuts": dbus.Array(listed, signature="(sa{sv})")})

    @dbus.service.method(SHORTCUTS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        session = self.sessions.get(str(session_handle))
        bound = session.bound if session else []
        listed = [(i, {"description": d, "trigger_description": t}) for i, d, t in bound]
        return dbus.UInt32(0), {"shortcuts": dbus.Array(listed, signature="(sa{sv})")}

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == SHORTCUTS:
            return {"version": dbus.UInt32(1)}
        if interface == REMOTE:
            return {"version": dbus.UInt32(2),
                    "AvailableDeviceTypes": dbus.UInt32(KEYBOARD | POINTER)}
        return {}

    # The test's handles.

    def session_with(self, shortcut_id):
        for session in reversed(list(self.sessions.values())):
            if any(i == shortcut_id for i, _, _ in session.bound):
                return session
        raise dbus.exceptions.DBusException(shortcut_id + " is not bound", name=NO_SUCH)

    @dbus.service.method(CONTROL, in_signature="s")
    def Activate(self, shortcut_id):
        session = self.session_with(shortcut_id)
        self.Activated(session.path, shortcut_id, dbus.UInt64(GLib.get_monotonic_time()), {})

    @dbus.service.method(CONTROL, in_signature="s")
    def Deactivate(self, shortcut_id):
        session = self.session_with(shortcut_id)
        self.Deactivated(session.path, shortcut_id, dbus.UInt64(GLib.get_monotonic_time()), {})

    # Every bound shortcut as "id\tdescription\tpreferred trigger", over all open sessions.
    @dbus.service.method(CONTROL, out_signature="as")
    def Bound(self):
        return ["\t".join(entry) for s in self.sessions.values() for entry in s.bound]

    # The answer to later binds: 0 binds, 1 is the user's refusal, 2 another ending.
    @dbus.service.method(CONTROL, in_signature="u")
    def AnswerBindsWith(self, code):
        self.refuse_code = int(code)

    # While holding, binds wait, as for a desktop's confirmation dialog.
    @dbus.service.method(CONTROL, in_signature="b")
    def HoldBinds(self, hold):
        self.holding = bool(hold)

    # Answers the binds held so far with `code`.
    @dbus.service.method(CONTROL, in_signature="u", out_signature="u")
    def AnswerHeld(self, code):
        held, self.held = self.held, []
        for session, shortcuts, reply in held:
            self.answer(session, shortcuts, reply, int(code))
        return dbus.UInt32(len(held))

    @dbus.service.method(CONTROL, out_signature="u")
    def HeldCount(self):
        return dbus.UInt32(len(self.held))

    # Every key symbol sent in a RemoteDesktop session, as "<hex keysym> press|release".
    @dbus.service.method(CONTROL, out_signature="as")
    def Keys(self):
        return self.keys

    # How often a Start showed the consent dialog, and how many sessions were created.
    @dbus.service.method(CONTROL, out_signature="uu")
    def RemoteCounts(self):
        return dbus.UInt32(self.dialogs), dbus.UInt32(self.remote_sessions)

    # The options each SelectDevices carried, as the frontend passed them on.
    @dbus.service.method(CONTROL, out_signature="as")
    def SelectOptions(self):
        return self.select_options

    # The next Start answers with `code`: 1 is the user's refusal, 2 another ending.
    @dbus.service.method(CONTROL, in_signature="u")
    def RefuseNextStart(self, code):
        self.refuse_next_start = int(code)

    # The desktop ends every RemoteDesktop session, as when the user revokes it.
    @dbus.service.method(CONTROL, out_signature="u")
    def Revoke(self):
        ended = [s for s in self.sessions.values() if s.remote]
        for session in ended:
            del self.sessions[session.path]
            session.Closed()
            session.remove_from_connection()
        return dbus.UInt32(len(ended))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    backend = Backend(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del name, backend


if __name__ == "__main__":
    main()
