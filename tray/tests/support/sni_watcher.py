#!/usr/bin/python3
"""A StatusNotifierWatcher on the session bus, as a desktop panel runs one, driven by lines on
standard input; each answer is one JSON line on standard output.

  item                 the registered item's Id, Title, Status, IconName and Menu (waits for it)
  layout               the menu's top-level entries: id, label, enabled, type
  click LABEL          sends "clicked" for the entry with that label
  pixels PATH X,Y ...  RGBA of those pixels of a PNG file
"""
import json
import sys

import gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gio, GLib, GdkPixbuf

WATCHER = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
items = []  # (bus name, object path)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
    invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[0] + i[1] for i in items]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


node = Gio.DBusNodeInfo.new_for_xml(WATCHER)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print(json.dumps({"ready": True}), flush=True), None)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item_props():
    name, path = items[-1]
    props = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    return {k: props.get(k) for k in ("Id", "Title", "Status", "IconName", "Menu")}


def layout():
    name, _ = items[-1]
    menu = item_props()["Menu"]
    _, root = call(name, menu, "com.canonical.dbusmenu", "GetLayout",
                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return [{"id": child[0], "label": child[1].get("label", ""), "enabled": child[1].get("enabled", True),
             "type": child[1].get("type", "standard")} for child in root[2]]


def answer(line):
    words = line.split(" ")
    if words[0] == "item":
        deadline = GLib.get_monotonic_time() + 10_000_000
        while not items and GLib.get_monotonic_time() < deadline:
            GLib.MainContext.default().iteration(True)
        return item_props() if items else {"error": "no item registered"}
    if words[0] == "layout":
        return layout()
    if words[0] == "click":
        label = line[len("click "):]
        entry = next(e for e in layout() if e["label"] == label)
        call(items[-1][0], item_props()["Menu"], "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), None)
        return {"clicked": entry["id"]}
    if words[0] == "pixels":
        pb = GdkPixbuf.Pixbuf.new_from_file(words[1])
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        out = []
        for point in words[2:]:
            x, y = map(int, point.split(","))
            out.append(list(data[y * stride + x * n:y * stride + x * n + n]))
        return out
    return {"error": "unknown command"}


def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        print(json.dumps(answer(line.rstrip("\n")), ensure_ascii=False), flush=True)
    except Exception as e:  # the test reads the fault as an answer
        print(json.dumps({"error": str(e)}), flush=True)
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_line)
loop.run()
