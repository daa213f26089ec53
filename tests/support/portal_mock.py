#!/usr/bin/python3
"""A desktop's GlobalShortcuts portal backend, for tests: binds whatever it is asked to without a
dialog, and lets the test press and release a bound shortcut, refuse binds, or hold a bind's
answer back the way a desktop does while its confirmation dialog is open.

Runs on the session bus it is given (the test's private one) under the name a .portal file
announces to the real xdg-desktop-portal frontend. Prints "ready" once it owns that name.
The test drives it through com.quorvel.test.PortalMock on /org/freedesktop/portal/desktop.
"""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.quorvelmock"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "com.quorvel.test.PortalMock"
PROPERTIES = "org.freedesktop.DBus.Properties"
NO_SUCH = "com.quorvel.test.PortalMock.Error.NotBound"


class Session(dbus.service.Object):
    def __init__(self, bus, path, backend):
        super().__init__(bus, path)
        self.path = path
        self.backend = backend
        self.bound = []  # (id, description, preferred trigger)
        self.frontend = None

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


class Backend(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.frontends = set()
        self.refuse_code = 0
        self.holding = False
        self.held = []  # (session, shortcuts, reply)
        self.binds = 0

    # The portal backend interface, as the frontend calls it.

    @dbus.service.method(SHORTCUTS, in_signature="oosa{sv}", out_signature="ua{sv}",
                         sender_keyword="frontend")
    def CreateSession(self, handle, session_handle, app_id, options, frontend=None):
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
        return dbus.UInt32(1)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"version": dbus.UInt32(1)} if interface == SHORTCUTS else {}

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
