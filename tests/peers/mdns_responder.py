#!/usr/bin/python3
"""A device's mDNS responder for tests, on python3-zeroconf.

Reads one JSON command per line on stdin and answers "ok" (or "error: ...") per line:
  {"op": "register" | "update" | "unregister", "type": "_shelly._tcp.local.",
   "name": "instance", "host": "host.local.", "port": 80,
   "addresses": ["10.0.0.5"], "txt": {"key": "value" | null}}
  {"op": "register_all", "services": [register commands]}
      registers them side by side, as many devices coming up at once announce themselves
  {"op": "answers", "type": ..., "name": "instance"}
      answers "ok N": how many packets it sent that carry the service's records
  {"op": "quit"}
Only loopback is used; the caller runs it inside a private network namespace.
"""
import asyncio
import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def info_of(cmd):
    props = {}
    for key, value in (cmd.get("txt") or {}).items():
        props[key.encode()] = None if value is None else value.encode("utf-8", "surrogateescape")
    return ServiceInfo(
        cmd["type"],
        cmd["name"] + "." + cmd["type"],
        addresses=[socket.inet_aton(a) for a in cmd.get("addresses", [])],
        port=cmd.get("port", 0),
        properties=props,
        server=cmd["host"],
    )


def count_answers(zc):
    """Counts the packets zc sends per service name they answer for (lower case)."""
    sent = {}
    send = zc.async_send

    def counted(out, *args, **kwargs):
        for name in {record.name.lower() for record, _ in getattr(out, "answers", [])}:
            sent[name] = sent.get(name, 0) + 1
        return send(out, *args, **kwargs)

    zc.async_send = counted
    return sent


def register_all(zc, infos):
    """Probes and announces every service at once: one after the other takes over a second each."""

    async def register():
        announcing = await asyncio.gather(*(zc.async_register_service(info, allow_name_change=False) for info in infos))
        await asyncio.gather(*announcing)

    asyncio.run_coroutine_threadsafe(register(), zc.loop).result(120)


def main():
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    sent = count_answers(zc)
    services = {}
    print("ready", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            op = cmd["op"]
            if op == "quit":
                break
            if op == "register_all":
                infos = [info_of(c) for c in cmd["services"]]
                register_all(zc, infos)
                for c, info in zip(cmd["services"], infos):
                    services[c["name"] + "." + c["type"]] = info
                print("ok", flush=True)
                continue
            key = cmd["name"] + "." + cmd["type"]
            if op == "answers":
                print("ok %d" % sent.get(key.lower(), 0), flush=True)
                continue
            if op == "register":
                info = info_of(cmd)
                zc.register_service(info, allow_name_change=False)
                services[key] = info
            elif op == "update":
                info = info_of(cmd)
                zc.update_service(info)
                services[key] = info
            elif op == "unregister":
                zc.unregister_service(services.pop(key))
            print("ok", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure goes back to the test
            print("error: %s" % e, flush=True)
    for info in services.values():
        zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:  # Ctrl-C in the demo's terminal reaches it too
        pass
