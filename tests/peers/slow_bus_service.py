#!/usr/bin/python3
"""A bus service that takes its time: the Secret Service (org.freedesktop.secrets, the
"plain" session algorithm, one unlocked collection behind the alias "default", items kept in
memory), optionally with the session's screensaver beside it (org.freedesktop.ScreenSaver,
Inhibit handing out cookies), or the login manager (org.freedesktop.login1, Inhibit handing
out a pipe's end).

While hanging, every call of the service is answered only after the delay; a call of the
control object at /tech/corvane/test/Control is answered at once:
  Release()  answers every waiting call now and answers later calls at once
  Hang()     delays calls again
  Pending()  u: calls received and not yet answered
  Calls()    as: the methods received, in order ("Interface.Method")
  Items()    a(sa{ss}ay): label, attributes and secret of every stored item

usage: slow_bus_service.py ADDRESS secrets|secrets+screensaver|login1 DELAY_SECONDS
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SECRETS = "org.freedesktop.Secret"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "tech.corvane.test.Control"
NOT_SUPPORTED = "org.freedesktop.DBus.Error.NotSupported"


class Gate:
    """Holds answers back while hanging."""

    def __init__(self, delay):
        self.delay_ms = int(delay * 1000)
        self.hanging = True
        self.waiting = {}  # id -> (timer, answer)
        self.next_id = 0
        self.calls = []

    def answer(self, name, ok, err, compute):
        self.calls.append(name)

        def run():
            try:
                result = compute()
            except dbus.exceptions.DBusException as e:
                err(e)
                return
            if result is None:
                ok()
            elif isinstance(result, tuple):
                ok(*result)
            else:
                ok(result)

        if not self.hanging:
            run()
            return
        call_id = self.next_id
        self.next_id += 1

        def fire():
            entry = self.waiting.pop(call_id, None)
            if entry:
                entry[1]()
            return False

        timer = GLib.timeout_add(self.delay_ms, fire)
        self.waiting[call_id] = (timer, run)

    def release(self):
        self.hanging = False
        waiting, self.waiting = self.waiting, {}
        for call_id in sorted(waiting):
            timer, run = waiting[call_id]
            GLib.source_remove(timer)
            run()


class Served(dbus.service.Object):
    """An object whose properties are read through the gate too."""

    def __init__(self, bus, path, gate):
        super().__init__(bus, path)
        self.gate = gate

    def properties(self, interface):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v", async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        def compute():
            props = self.properties(interface)
            if name not in props:
                raise dbus.exceptions.DBusException("no property " + name,
                                                    name="org.freedesktop.DBus.Error.InvalidArgs")
            return props[name]
        self.gate.answer(PROPS + ".Get", ok, err, compute)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}", async_callbacks=("ok", "err"))
    def GetAll(self, interface, ok, err):
        self.gate.answer(PROPS + ".GetAll", ok, err,
                         lambda: dbus.Dictionary(self.properties(interface), signature="sv"))

    @dbus.service.method(PROPS, in_signature="ssv", out_signature="", async_callbacks=("ok", "err"))
    def Set(self, interface, name, value, ok, err):
        self.gate.answer(PROPS + ".Set", ok, err, lambda: None)


class Store:
    def __init__(self):
        self.items = {}  # path -> {"label", "attributes", "secret", "content_type"}
        self.next_item = 1
        self.sessions = 0


COLLECTION = "/org/freedesktop/secrets/collection/login"
ALIAS = "/org/freedesktop/secrets/aliases/default"


class Item(Served):
    def __init__(self, bus, path, gate, store):
        super().__init__(bus, path, gate)
        self.path = path
        self.store = store

    def properties(self, interface):
        record = self.store.items.get(self.path, {})
        return {
            "Locked": dbus.Boolean(False),
            "Label": dbus.String(record.get("label", "")),
            "Attributes": dbus.Dictionary(record.get("attributes", {}), signature="ss"),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(SECRETS + ".Item", in_signature="", out_signature="o", async_callbacks=("ok", "err"))
    def Delete(self, ok, err):
        def compute():
            self.store.items.pop(self.path, None)
            self.remove_from_connection()
            return dbus.ObjectPath("/")
        self.gate.answer(SECRETS + ".Item.Delete", ok, err, compute)

    @dbus.service.method(SECRETS + ".Item", in_signature="o", out_signature="(oayays)",
                         async_callbacks=("ok", "err"))
    def GetSecret(self, session, ok, err):
        self.gate.answer(SECRETS + ".Item.GetSecret", ok, err, lambda: secret_struct(self.store, self.path, session))


def secret_struct(store, path, session):
    record = store.items[path]
    return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(record["secret"]),
                        dbus.String(record["content_type"])), signature="oayays")


def matches(record, attributes):
    return all(record["attributes"].get(k) == v for k, v in attributes.items())


class Collection(Served):
    # Reached by its own path and through the alias, as clients address it either way.
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, gate, store):
        super().__init__(bus, COLLECTION, gate)
        self.add_to_connection(bus, ALIAS)
        self.bus = bus
        self.store = store
        self.objects = {}

    def properties(self, interface):
        return {
            "Items": dbus.Array([dbus.ObjectPath(p) for p in self.store.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(SECRETS + ".Collection", in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("ok", "err"))
    def CreateItem(self, props, secret, replace, ok, err):
        def compute():
            label = str(props.get(SECRETS + ".Item.Label", ""))
            attributes = {str(k): str(v) for k, v in props.get(SECRETS + ".Item.Attributes", {}).items()}
            path = None
            if replace:
                path = next((p for p, r in self.store.items.items() if r["attributes"] == attributes), None)
            if path is None:
                path = "%s/%d" % (COLLECTION, self.store.next_item)
                self.store.next_item += 1
                self.objects[path] = Item(self.bus, path, self.gate, self.store)
            self.store.items[path] = {"label": label, "attributes": attributes, "secret": bytes(secret[2]),
                                      "content_type": str(secret[3])}
            return (dbus.ObjectPath(path), dbus.ObjectPath("/"))
        self.gate.answer(SECRETS + ".Collection.CreateItem", ok, err, compute)

    @dbus.service.method(SECRETS + ".Collection", in_signature="a{ss}", out_signature="ao",
                         async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        self.gate.answer(SECRETS + ".Collection.SearchItems", ok, err,
                         lambda: dbus.Array([dbus.ObjectPath(p) for p, r in self.store.items.items()
                                             if matches(r, attributes)], signature="o"))


class Service(Served):
    def __init__(self, bus, gate, store):
        super().__init__(bus, "/org/freedesktop/secrets", gate)
        self.store = store

    def properties(self, interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}

    @dbus.service.method(SECRETS + ".Service", in_signature="sv", out_signature="vo", async_callbacks=("ok", "err"))
    def OpenSession(self, algorithm, data, ok, err):
        def compute():
            if algorithm != "plain":
                raise dbus.exceptions.DBusException("only plain", name=NOT_SUPPORTED)
            self.store.sessions += 1
            return (dbus.String("", variant_level=1),
                    dbus.ObjectPath("/org/freedesktop/secrets/session/%d" % self.store.sessions))
        self.gate.answer(SECRETS + ".Service.OpenSession", ok, err, compute)

    @dbus.service.method(SECRETS + ".Service", in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        self.gate.answer(SECRETS + ".Service.SearchItems", ok, err,
                         lambda: (dbus.Array([dbus.ObjectPath(p) for p, r in self.store.items.items()
                                              if matches(r, attributes)], signature="o"),
                                  dbus.Array([], signature="o")))

    @dbus.service.method(SECRETS + ".Service", in_signature="ao", out_signature="aoo", async_callbacks=("ok", "err"))
    def Unlock(self, objects, ok, err):
        self.gate.answer(SECRETS + ".Service.Unlock", ok, err,
                         lambda: (dbus.Array(objects, signature="o"), dbus.ObjectPath("/")))

    @dbus.service.method(SECRETS + ".Service", in_signature="aoo", out_signature="a{o(oayays)}",
                         async_callbacks=("ok", "err"))
    def GetSecrets(self, items, session, ok, err):
        self.gate.answer(SECRETS + ".Service.GetSecrets", ok, err,
                         lambda: dbus.Dictionary({dbus.ObjectPath(p): secret_struct(self.store, p, session)
                                                  for p in items if p in self.store.items},
                                                 signature="o(oayays)"))

    @dbus.service.method(SECRETS + ".Service", in_signature="s", out_signature="o", async_callbacks=("ok", "err"))
    def ReadAlias(self, name, ok, err):
        self.gate.answer(SECRETS + ".Service.ReadAlias", ok, err,
                         lambda: dbus.ObjectPath(COLLECTION if name in ("default", "login") else "/"))


class LoginManager(Served):
    def __init__(self, bus, gate):
        super().__init__(bus, "/org/freedesktop/login1", gate)
        self.held = []  # the stand-in's ends of handed-out inhibitors

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h",
                         async_callbacks=("ok", "err"))
    def Inhibit(self, what, who, why, mode, ok, err):
        def compute():
            read_end, write_end = os.pipe()
            self.held.append(read_end)
            fd = dbus.types.UnixFd(write_end)
            os.close(write_end)
            return fd
        self.gate.answer("org.freedesktop.login1.Manager.Inhibit", ok, err, compute)


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus, gate):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")
        self.gate = gate
        self.next_cookie = 1

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u",
                         async_callbacks=("ok", "err"))
    def Inhibit(self, who, why, ok, err):
        def compute():
            cookie = self.next_cookie
            self.next_cookie += 1
            return dbus.UInt32(cookie)
        self.gate.answer("org.freedesktop.ScreenSaver.Inhibit", ok, err, compute)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="",
                         async_callbacks=("ok", "err"))
    def UnInhibit(self, cookie, ok, err):
        self.gate.answer("org.freedesktop.ScreenSaver.UnInhibit", ok, err, lambda: None)


class Control(dbus.service.Object):
    def __init__(self, bus, gate, store):
        super().__init__(bus, "/tech/corvane/test/Control")
        self.gate = gate
        self.store = store

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Release(self):
        self.gate.release()

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Hang(self):
        self.gate.hanging = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def Pending(self):
        return dbus.UInt32(len(self.gate.waiting))

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(self.gate.calls, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(sa{ss}ay)")
    def Items(self):
        out = []
        if self.store:
            for record in self.store.items.values():
                out.append(dbus.Struct((record["label"], dbus.Dictionary(record["attributes"], signature="ss"),
                                        dbus.ByteArray(record["secret"])), signature="sa{ss}ay"))
        return dbus.Array(out, signature="(sa{ss}ay)")


def main():
    address, service, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    gate = Gate(delay)
    keep = []
    store = None
    if service.startswith("secrets"):
        store = Store()
        keep += [Service(bus, gate, store), Collection(bus, gate, store)]
        if service.endswith("+screensaver"):
            keep.append(ScreenSaver(bus, gate))
            keep.append(dbus.service.BusName("org.freedesktop.ScreenSaver", bus, do_not_queue=True))
        name = "org.freedesktop.secrets"
    else:
        keep.append(LoginManager(bus, gate))
        name = "org.freedesktop.login1"
    keep.append(Control(bus, gate, store))
    # The name last: whoever sees it owned finds every object in place.
    keep.append(dbus.service.BusName(name, bus, do_not_queue=True))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
