"""Devices served side by side: a device whose instrument never answers (a pseudo-terminal
nobody reads, every read waits for the module's time-out) holds back no other device's
values or commands."""
import json
import os

from conftest import Client, user_properties, wait_until

INTERVAL_MS = 100
SILENT_PORT = 9


def add_silent_device(site):
    """Device 4: one on-demand serial module on COM9, a pseudo-terminal whose far end is
    held open and never answers. Returns the far end's descriptors (the test closes them)."""
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), os.path.join(site.ports, f"COM{SILENT_PORT}"))
    lines = ["[COMMUNICATIONS]", f"PORT={SILENT_PORT}", "BAUD=9600", "[MODULE]", "readmode=0", "timeout=2000",
             "[Message0]", "name=none", "[Message1]", "name=level", "prompt=L\\C(13)\\C(10)",
             "parse=\\E(0)\\C(013)\\C(010)", "[chan0]", "Message=1", "mode=1", "name=Quiet"]
    with open(os.path.join(site.dir, "silent.qvd"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(site.env["QVL_INI"], "a") as f:
        f.write("\n[Device4]\nModule0=Silent\n\n[SERQVL.Silent]\nQVDFile=silent.qvd\n")
    site.stop_router()
    site.start_router()
    return master, slave


def payloads(client, topic):
    return [json.loads(m.payload) for m in list(client.messages) if m.topic == topic]


def silent_reads(client):
    """The times of the silent device's failed reads, one per read (a stale notice
    publishes the last failure again with its time)."""
    return sorted({p["time"] for p in payloads(client, "qvl/A/4/value/Quiet") if p["outcome"] == 105})


def test_a_silent_instrument_holds_back_no_other_device(broker, sites):
    site = sites("A", broker)
    master, slave = add_silent_device(site)
    try:
        watcher = Client(broker)
        watcher.subscribe("qvl/A/+/value/#")
        # Every read of the healthy device is published (--every 0), on a grid of 0.1 s.
        site.start_bridge("--publish", f"3:Weight@{INTERVAL_MS}ms", "--publish", "4:Quiet", "--every", "0",
                          "--allow", "READ", "--timeout", "20")
        # The silent device waits out one time-out after the other.
        first = wait_until(lambda: silent_reads(watcher)[:1], "the silent device timed out", tries=2400)[0]
        reads = wait_until(lambda: [t for t in silent_reads(watcher) if t > first][:3] if
                           len([t for t in silent_reads(watcher) if t > first]) >= 3 else None,
                           "three more time-outs of the silent device", tries=4800)
        start, end = first, reads[2]
        healthy = {p["time"] for p in payloads(watcher, "qvl/A/3/value/Weight")
                   if p["outcome"] == 0 and start < p["time"] <= end}
        turns = (end - start) // INTERVAL_MS
        assert turns >= 30, (start, end)
        assert len(healthy) >= 0.9 * turns, (len(healthy), turns)

        # Commands: one to the silent device, which waits behind its reads; the healthy
        # device answers each of its own meanwhile.
        client = Client(broker)
        client.listen_for_answers()
        waiting = client.request("qvl/A/4/command", "READ Quiet")
        for _ in range(5):
            corr = client.request("qvl/A/3/command", "READ Weight")
            answer = wait_until(lambda: client.answer(corr), "the healthy device answered")
            assert user_properties(answer)["outcome"] == "0"
            float(answer.payload.decode())
            assert client.answer(waiting) is None, "the silent device answered first"
        answer = wait_until(lambda: client.answer(waiting), "the silent device answered", tries=4800)
        assert user_properties(answer)["outcome"] == "105"
    finally:
        os.close(master)
        os.close(slave)
