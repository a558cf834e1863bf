"""qvlmqtt against a real mosquitto: retained values and status, commands by MQTT v5
request/response between two sites, the allow-list, expiry, redeliveries, restarts of
the broker and of the router, a vanished site, and TLS with a password."""
import json
import os
import signal
import stat
import subprocess
import time
import uuid

import pytest

from conftest import BIN, Broker, Client, user_properties, wait_until


def value_of(client, topic):
    m = client.latest(topic)
    return json.loads(m.payload) if m else None


def errors_count(client, site, topic_root="qvl"):
    """The device's failure count, asked through the bridge (ERRORS answers 'count last')."""
    corr = client.request(f"{topic_root}/{site}/3/command", "ERRORS")
    answer = wait_until(lambda: client.answer(corr), "ERRORS answered")
    return int(answer.payload.decode().split()[0])


def test_a_late_subscriber_gets_retained_values_and_the_site_status(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight,Temp1,Flow")
    first = Client(broker)
    first.subscribe("qvl/A/#")
    # A module that polls in the background has no value for a while after the device
    # started (busy, not published): each channel is published before the late one comes.
    wait_until(lambda: all(value_of(first, f"qvl/A/3/value/{c}") for c in ("Weight", "Temp1", "Flow")),
               "every channel published", tries=1200)

    late = Client(broker)
    late.subscribe("qvl/A/#")
    for channel in ("Weight", "Temp1", "Flow"):
        m = wait_until(lambda: late.first(f"qvl/A/3/value/{channel}"), f"retained {channel}")
        assert m.retain
        body = json.loads(m.payload)
        assert body["outcome"] == 0
        assert isinstance(body["value"], float) or isinstance(body["value"], int), body
        assert body["time"] > 1_600_000_000_000
        assert "unit" in body
    assert wait_until(lambda: late.first("qvl/A/status"), "site status").payload == b"online"
    assert wait_until(lambda: late.first("qvl/A/3/status"), "device status").payload == b"online"
    # Independent client: mosquitto_sub reads the same retained value.
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-C", "1",
                          "-W", "20", "-t", "qvl/A/3/value/Weight"], capture_output=True, text=True, timeout=60)
    assert json.loads(out.stdout)["outcome"] == 0
    assert site.stop_bridge() == 0
    assert wait_until(lambda: late.latest("qvl/A/status").payload == b"offline", "offline after SIGTERM")


def test_commands_cross_sites_with_outcomes_and_the_allow_list_holds(broker, sites):
    a = sites("A", broker)
    b = sites("B", broker)
    a.start_bridge("--publish", "3:Weight")
    b.start_bridge("--publish", "3:Weight", "--allow", "READ,AREAD,SHOW,ERRORS")
    client = Client(broker)
    client.listen_for_answers()

    corr = client.request("qvl/B/3/command", "READ Flow")
    answer = wait_until(lambda: client.answer(corr), "READ Flow answered")
    props = user_properties(answer)
    assert props["outcome"] == "0"
    float(answer.payload.decode())

    corr = client.request("qvl/B/3/command", "READ Nosuch")
    answer = wait_until(lambda: client.answer(corr), "READ Nosuch answered")
    assert user_properties(answer)["outcome"] == "311"
    assert answer.payload == b"READ failed"
    assert user_properties(answer)["text"]

    before = client.latest("qvl/B/3/value/Weight")
    corr = client.request("qvl/B/3/command", "WRITE Valve 12")
    answer = wait_until(lambda: client.answer(corr), "WRITE refused")
    assert "refused" in user_properties(answer)
    assert "outcome" not in user_properties(answer)
    # Site A has commands off altogether.
    corr = client.request("qvl/A/3/command", "READ Weight")
    answer = wait_until(lambda: client.answer(corr), "site A refuses")
    assert "commands are off" in user_properties(answer)["refused"]
    # The command line of another machine: the qvl client through the broker.
    run = subprocess.run([os.path.join(BIN, "qvl"), "--mqtt", f"127.0.0.1:{broker.port}", "--site", "B", "3",
                          "READ", "Nosuch"], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "READ failed\n")
    run = subprocess.run([os.path.join(BIN, "qvl"), "--mqtt", f"127.0.0.1:{broker.port}", "--site", "B", "--check",
                          "3", "READ", "Nosuch"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 3 and run.stderr.startswith("311 ")
    run = subprocess.run([os.path.join(BIN, "qvl"), "--mqtt", f"127.0.0.1:{broker.port}", "--site", "B", "3",
                          "WRITE", "Valve", "1"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "not allowed" in run.stderr
    # mosquitto_rr, an independent requester.
    rr = subprocess.run(["mosquitto_rr", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-t",
                         "qvl/B/3/command", "-e", "test/rr/" + uuid.uuid4().hex[:6], "-m", "SHOW Weight", "-W", "20"],
                        capture_output=True, text=True, timeout=60)
    assert rr.returncode == 0 and "N=Weight" in rr.stdout, rr


def test_a_redelivery_is_answered_again_but_run_once(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "READ,ERRORS")
    client = Client(broker)
    client.listen_for_answers()
    start = errors_count(client, "A")
    corr = uuid.uuid4().bytes
    client.request("qvl/A/3/command", "READ Nosuch", correlation=corr)
    client.request("qvl/A/3/command", "READ Nosuch", correlation=corr)
    wait_until(lambda: sum(1 for m in client.messages if getattr(m.properties, "CorrelationData", None) == corr) == 2,
               "both deliveries answered")
    assert errors_count(client, "A") == start + 1


def test_an_expired_command_is_never_run(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "READ,DEFINE", "--timeout", "2")
    client = Client(broker)
    client.listen_for_answers()
    # The router and its devices stop answering: the first command holds the device's
    # session until its time-out, and the second, with a lifetime of one second, expires
    # while it waits. The second would name a channel, which nothing else does (a count of
    # failures would also count an exchange that the stop cut short).
    children = subprocess.run(["pgrep", "-P", str(site.router.pid)], capture_output=True, text=True).stdout.split()
    stalled = [site.router.pid] + [int(pid) for pid in children]
    assert len(stalled) > 1, "device 3 runs"
    for pid in stalled:
        os.kill(pid, signal.SIGSTOP)
    first = client.request("qvl/A/3/command", "READ Weight")
    expiring = client.request("qvl/A/3/command", "DEFINE 30500 N=Expired", expiry=1)
    answer = wait_until(lambda: client.answer(first), "the stalled command answered with a time-out")
    assert user_properties(answer)["router"] == "17"
    for pid in stalled:
        os.kill(pid, signal.SIGCONT)
    corr = client.request("qvl/A/3/command", "READ 30500")
    wait_until(lambda: client.answer(corr), "the device answers again")
    assert "Expired" not in qvl_command(site, "3", "LIST", "Z")
    assert client.answer(expiring) is None


def test_the_broker_restarts_with_nothing_lost_or_doubled(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "READ,ERRORS")
    client = Client(broker, client_id="requester-" + uuid.uuid4().hex[:6], clean=False)
    reply_topic = client.listen_for_answers()
    client.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(reply_topic, qos=1)
    start = errors_count(client, "A")
    sent = [client.request("qvl/A/3/command", "READ Nosuch") for _ in range(5)]
    broker.stop(signal.SIGKILL)
    sent += [client.request("qvl/A/3/command", "READ Nosuch") for _ in range(5)]
    broker.start()
    # A broker killed outright forgets its sessions, so a request it took before the
    # bridge subscribed again reaches nobody. The requester asks again with the same
    # correlation data until it has every answer; the bridge runs each request once.
    for _ in range(60):
        missing = [corr for corr in sent if client.answer(corr) is None]
        if not missing:
            break
        for corr in missing:
            client.request("qvl/A/3/command", "READ Nosuch", correlation=corr)
        time.sleep(1)  # answers to the requests just sent again come back meanwhile
    for corr in sent:
        assert client.answer(corr) is not None, "a request never answered"
    assert errors_count(client, "A") == start + len(sent)
    late = Client(broker)
    late.subscribe("qvl/A/#")
    assert wait_until(lambda: late.first("qvl/A/3/value/Weight"), "retained value republished").retain
    assert wait_until(lambda: late.first("qvl/A/status"), "status republished").payload == b"online"


def test_a_router_restart_shows_the_device_offline_then_back(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight")
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/#")
    wait_until(lambda: watcher.latest("qvl/A/3/status") and watcher.latest("qvl/A/3/status").payload == b"online",
               "device online")
    site.stop_router()
    wait_until(lambda: watcher.latest("qvl/A/3/status").payload == b"offline", "device offline", tries=1200)
    site.start_router()
    wait_until(lambda: watcher.latest("qvl/A/3/status").payload == b"online", "device back online", tries=1200)
    count = len(watcher.messages)
    wait_until(lambda: any(m.topic == "qvl/A/3/value/Weight" and json.loads(m.payload)["outcome"] == 0
                           for m in watcher.messages[count:]), "values again", tries=1200)


def test_an_unplugged_site_shows_offline_within_the_keepalive(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight")
    watcher = Client(broker)
    watcher.subscribe("qvl/A/status")
    wait_until(lambda: watcher.latest("qvl/A/status") and watcher.latest("qvl/A/status").payload == b"online",
               "site online")
    site.stop_bridge(signal.SIGKILL)
    wait_until(lambda: watcher.latest("qvl/A/status").payload == b"offline", "will published", tries=1200)


def make_certificates(d):
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=qvl test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "san.ext", "-out", "server.crt")
    return {"ca": os.path.join(d, "ca.crt"), "cert": os.path.join(d, "server.crt"), "key": os.path.join(d, "server.key")}


def test_tls_with_a_password_file(tmp_path, sites):
    tls = make_certificates(str(tmp_path))
    passwords = str(tmp_path / "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "bridge", "s3cret-word"], check=True)
    os.chmod(passwords, 0o600)
    secure = Broker(str(tmp_path), tls=tls, password_file=passwords)
    secure.start()
    try:
        site = sites("T", secure, client_options={"tls": tls, "username": "bridge", "password": "s3cret-word"})
        mine = str(tmp_path / "bridge.password")
        with open(mine, "w") as f:
            f.write("s3cret-word\n")
        os.chmod(mine, 0o644)
        # A password others can read is refused before anything is sent.
        proc = site.start_bridge("--publish", "3:Weight", "--cafile", tls["ca"], "--username", "bridge",
                                 "--password-file", mine, wait=False)
        assert proc.wait(timeout=30) == 1
        assert "mode 0600" in open(os.path.join(site.dir, "bridge.log")).read()
        os.chmod(mine, stat.S_IRUSR | stat.S_IWUSR)
        site.start_bridge("--publish", "3:Weight", "--cafile", tls["ca"], "--username", "bridge",
                          "--password-file", mine)
        watcher = Client(secure, tls=tls, username="bridge", password="s3cret-word")
        watcher.subscribe("qvl/T/#")
        assert value_of(watcher, "qvl/T/3/value/Weight") or wait_until(
            lambda: value_of(watcher, "qvl/T/3/value/Weight"), "value over TLS")["outcome"] == 0
        assert "s3cret" not in open(os.path.join(site.dir, "bridge.log")).read()
    finally:
        secure.stop(signal.SIGKILL)


def rr(broker, topic, line, response):
    """mosquitto_rr as its manual shows it: a response topic and no correlation data."""
    run = subprocess.run(["mosquitto_rr", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-t", topic,
                          "-e", response, "-m", line, "-W", "20"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run
    return run.stdout


def test_requests_without_correlation_data_are_each_run(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "SHOW")
    response = "test/rr/" + uuid.uuid4().hex[:6]
    # The same response topic every time, as one requester keeps it: each command gets
    # its own answer, never the first one given on that topic.
    for name in ("Weight", "Temp1", "Flow", "Weight"):
        assert f"N={name} " in rr(broker, "qvl/A/3/command", f"SHOW {name}", response)


def test_only_the_device_number_as_written_reaches_a_device(broker, sites):
    site = sites("A", broker)
    site.start_bridge("--publish", "3:Weight", "--allow", "READ,ERRORS")
    client = Client(broker)
    client.listen_for_answers()
    start = errors_count(client, "A")
    cases = [("03", "'03' is not a device number"), ("003", "'003' is not a device number"),
             ("3abc", "'3abc' is not a device number"), ("3.0", "'3.0' is not a device number"),
             ("7", "device 7 is not configured")]
    for level, refusal in cases:
        corr = client.request(f"qvl/A/{level}/command", "READ Nosuch")
        answer = wait_until(lambda: client.answer(corr), f"{level} answered")
        assert refusal in user_properties(answer).get("refused", ""), (level, user_properties(answer))
    # None of them ran on device 3 (READ Nosuch would count a failure there).
    assert errors_count(client, "A") == start


def add_bank(site, names):
    """A module of local-value channels, named as given, in slot 4 of device 3 (serial
    modules take the slots from 0 without a gap)."""
    lines = ["[COMMUNICATIONS]", "PORT=4", "[MODULE]", "readmode=0", "timeout=500", "[Message0]", "name=none",
             "[Message1]", "name=none"]
    for i, name in enumerate(names):
        lines += [f"[chan{i}]", "Message=1", "mode=5", f"name={name}"]
    with open(os.path.join(site.dir, "bank.qvd"), "w") as f:
        f.write("\n".join(lines) + "\n")
    ini = os.path.join(site.dir, "QVL.INI")
    with open(ini) as f:
        text = f.read()
    text = text.replace("[Device3]\n", "[Device3]\nModule4=Bank\n", 1) + "\n[SERQVL.Bank]\nQVDFile=bank.qvd\n"
    with open(ini, "w") as f:
        f.write(text)


def qvl_command(site, *words):
    run = subprocess.run([os.path.join(BIN, "qvl"), *words], capture_output=True, text=True, env=site.env,
                         timeout=60)
    return run.stdout.strip()


BANK = [f"Bank{i:03d}" for i in range(100)]


def test_a_device_with_a_hundred_named_channels_is_published_whole(broker, sites):
    site = sites("A", broker)
    add_bank(site, BANK)
    assert qvl_command(site, "3", "LIST", "C").endswith("30"), "the names do not fit one reply"
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/#")
    site.start_bridge()
    names = BANK + ["Weight", "Temp1", "Temp2", "Flow", "Level", "Pos", "Valve"]
    wait_until(lambda: all(watcher.latest(f"qvl/A/3/value/{n}") for n in names), "every named channel published",
               tries=2400)
    assert json.loads(watcher.latest("qvl/A/3/value/Bank099").payload)["unit"] == ""
    assert watcher.latest("qvl/A/3/status").payload == b"online"


def test_a_device_whose_channels_cannot_be_learnt_is_reported(broker, sites):
    site = sites("A", broker)
    add_bank(site, BANK)
    # Without a channel number prefix the device knows its channels by name only, and
    # its names do not fit one reply.
    assert qvl_command(site, "3", "CCONFIG", "FI=00") == ""
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/status")
    site.start_bridge()
    status = wait_until(lambda: watcher.latest("qvl/A/3/status"), "device status").payload.decode()
    assert status.startswith("error: ") and "prefix" in status, status
    log = open(os.path.join(site.dir, "bridge.log")).read()
    assert "device 3: its channels cannot be learnt" in log, log


def stale_payloads(client, topic):
    return [json.loads(m.payload) for m in client.messages if m.topic == topic]


def test_a_silent_instrument_turns_its_values_stale_and_live_again(broker, sites):
    site = sites("A", broker)
    with open(site.env["QVL_INI"], "a") as f:
        f.write("\n[MQTT]\nStale3=Temp1:1000\n")
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/value/#")
    site.start_bridge("--publish", "3:Temp1,Weight", "--stale", "1000")
    for channel in ("Temp1", "Weight"):
        live = wait_until(lambda: [p for p in stale_payloads(watcher, f"qvl/A/3/value/{channel}")
                                   if p["outcome"] == 0 and not p["stale"]], f"{channel} live")[-1]
        assert live["good"] == live["time"]
    # The instruments stop answering: no read is good any more, and each value is told
    # stale on the bridge's clock, with the time of its last good read.
    before = {channel: len(stale_payloads(watcher, f"qvl/A/3/value/{channel}")) for channel in ("Temp1", "Weight")}
    site.sim.send_signal(signal.SIGSTOP)
    try:
        seen, last_good = {}, {}
        for channel in ("Temp1", "Weight"):
            topic = f"qvl/A/3/value/{channel}"
            stale_at = wait_until(lambda: [i for i, p in enumerate(stale_payloads(watcher, topic))
                                           if i >= before[channel] and p["stale"]], f"{channel} stale", tries=1200)[0]
            told = stale_payloads(watcher, topic)[:stale_at + 1]
            # Its last good read, which a quiet value need not have published.
            last_good[channel] = told[-1]["good"]
            assert last_good[channel] >= max(p["good"] for p in told[:-1] if p["good"] is not None), told[-3:]
            if told[-1]["value"] is not None:
                assert told[-1]["time"] == last_good[channel], told[-3:]
            seen[channel] = stale_at + 1
        # Temp1 still reads good from the device's store for a while (its persistence),
        # then not at all: it is the bridge's clock that marks the unchanged value stale.
        temp1 = stale_payloads(watcher, "qvl/A/3/value/Temp1")[seen["Temp1"] - 1]
        assert temp1["outcome"] == 0 and temp1["value"] is not None, temp1
    finally:
        site.sim.send_signal(signal.SIGCONT)
    for channel in ("Temp1", "Weight"):
        topic = f"qvl/A/3/value/{channel}"
        wait_until(lambda: [p for p in stale_payloads(watcher, topic)[seen[channel]:]
                            if not p["stale"] and p["outcome"] == 0 and p["good"] > last_good[channel]],
                   f"{channel} live again", tries=1200)


def alarm_state(client, name):
    m = client.latest(f"qvl/A/3/alarm/{name}")
    return json.loads(m.payload)["state"] if m else None


def test_alarms_trip_and_clear_whatever_echo_and_separator_another_client_set(broker, sites):
    site = sites("A", broker)
    watcher = Client(broker)
    watcher.subscribe("qvl/A/3/alarm/#")
    site.start_bridge("--publish", "3:Weight")
    qvl_command(site, "3", "COPTIONS", "E=1")
    qvl_command(site, "3", "CCONFIG", "RP=2C")
    # Temp1 reads 21.x and Temp2 18.x: a named monitor and an unnamed one trip high.
    qvl_command(site, "3", "DEFINE", "30500", "T=H", "S=20", "O=19", "C=30100", "E=1", "N=HOT")
    qvl_command(site, "3", "DEFINE", "30501", "T=H", "S=15", "O=14", "C=30101", "E=1")
    wait_until(lambda: alarm_state(watcher, "HOT") == "tripped" and alarm_state(watcher, "30501") == "tripped",
               "both alarms tripped", tries=1200)
    qvl_command(site, "3", "DEFINE", "30500", "S=100", "O=99")
    qvl_command(site, "3", "DEFINE", "30501", "S=100", "O=99")
    wait_until(lambda: alarm_state(watcher, "HOT") == "clear" and alarm_state(watcher, "30501") == "clear",
               "both alarms clear", tries=1200)
    late = Client(broker)
    late.subscribe("qvl/A/3/alarm/#")
    m = wait_until(lambda: late.first("qvl/A/3/alarm/HOT"), "the retained alarm")
    assert m.retain and json.loads(m.payload)["state"] == "clear"
