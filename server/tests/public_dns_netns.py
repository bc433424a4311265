"""The master's public presence from outside: its default location, its WAN address and the
public DNS name it keeps, against real zone servers (pdns_server behind stunnel4) and python
https stand-ins for the address and location services (public_dns_netns_peers.py).

    python3 public_dns_netns.py OLVANED STATE off|location|public|mends

Runs as root inside a network namespace of its own (the test starts it under unshare -n), with
OLVANE_SITE_KEY from the environment. Starts `olvaned --master` as each step needs, talks to it
with python3's websockets and msgpack, asks the zone with kdig. Prints one line per finding
("label value ..."); the test compares them.
"""
import asyncio
import ipaddress
import json
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import executor_client  # noqa: E402
from executor_client import launch_master  # noqa: E402
from public_dns_netns_peers import Authority, StandIn, ZoneServers  # noqa: E402

OLVANED, STATE, PHASE = sys.argv[1:4]
KEY = os.environ["OLVANE_SITE_KEY"]
API_KEY = "public-dns-test-api-key-7f3c9e"
NAME = "front-office.sites.test."
SITE_URL = "https://front-office.sites.test:9630"
REPEATER = ["_olvane-repeater", "_tcp"]
AGENT = ["_olvane-agent", "_tcp"]
SETTINGS = ["OLVANE_WAN_ADDRESS_SERVICE", "OLVANE_LOCATION_SERVICE", "OLVANE_PUBLIC_DNS_SERVERS",
            "OLVANE_PUBLIC_DNS_API_KEY"]
WAN = "https://127.0.0.1:8443"
LOCATION = "https://127.0.0.1:8444"
UNTRUSTED = "https://127.0.0.1:8445"
ZONE_SETTINGS = {"OLVANE_PUBLIC_DNS_SERVERS": "127.0.0.2, 127.0.0.3", "OLVANE_PUBLIC_DNS_API_KEY": API_KEY}
WAIT = 180

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
PEERS = os.path.join(STATE, "peers")
os.makedirs(PEERS)
CA = Authority(PEERS)


def show(label, *values):
    print(label, *values, flush=True)


def address(text):
    """The stored form of an address: its 4 or 16 bytes."""
    return list(ipaddress.ip_address(text).packed)


def zone(server):
    """What `server` answers for the public name's A records: "a/ttl,..." sorted, or the
    status when there is no answer."""
    out = subprocess.run(["kdig", "@" + server, NAME, "A", "+timeout=5", "+retry=3"], stdout=subprocess.PIPE,
                         text=True).stdout
    records = sorted(f"{a}/{ttl}" for ttl, a in re.findall(r"^" + re.escape(NAME) + r"\s+(\d+)\s+IN\s+A\s+(\S+)$",
                                                           out, re.M))
    if records:
        return ",".join(records)
    status = re.search(r"status: (\w+)", out)
    return status.group(1) if status else "no answer"


def zones():
    return zone("127.0.0.2") + " " + zone("127.0.0.3")


async def until_zones(expected):
    deadline = time.monotonic() + WAIT
    while zones() != expected and time.monotonic() < deadline:
        await asyncio.sleep(0.2)
    return zones()


class Master:
    """olvaned --master on a data folder of its own (or the given one) with the outside settings
    given; the others are unset."""
    started = 0

    def __init__(self, settings, extra=(), folder=None):
        for name in SETTINGS:
            os.environ.pop(name, None)
        os.environ.update({"OLVANE_OUTSIDE_CA_FILE": CA.file, "OLVANE_PUBLIC_DOMAIN": "sites.test"})
        os.environ.update(settings)
        Master.started += 1
        self.folder = folder or os.path.join(STATE, f"master{Master.started}")
        os.makedirs(self.folder, exist_ok=True)
        self.log = os.path.join(self.folder, "master.log")
        # What an earlier start of the same folder wrote is not this start's.
        self.offset = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.process = launch_master(OLVANED, self.folder, self.log,
                                     ["--log-markers", "server.master,server.daemon", *extra], mode="a")

    def text(self):
        with open(self.log, errors="replace") as f:
            f.seek(self.offset)
            return f.read()

    def count(self, text):
        return self.text().count(text)

    def settings_lines(self):
        return re.findall(r"setting " + re.escape(NAME) + r" to (\S*)\.\.\.", self.text())

    async def until(self, text, n=1):
        deadline = time.monotonic() + WAIT
        while self.count(text) < n and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        return self.count(text) >= n

    def stop(self):
        self.process.terminate()
        return self.process.wait(120)


class Session(executor_client.Session):
    """A machine login on the master, with the writes the steps make."""

    async def open(self):
        return await super().open("127.0.0.1", KEY, "py-public", 1)

    async def close(self):
        await self.ws.close()

    async def call(self, method, *params):
        return await self.c.call(method, self.token, *params)

    async def records(self, table):
        """{oid: record} of every stored row of `table` now."""
        stored = {}
        for event in await self.sync([table]):
            stored[event["oid"]] = event["value"]
            if event["action"] == 2:
                del stored[event["oid"]]
        return stored

    async def configure(self, **fields):
        oid, record = next(iter((await self.records("configuration")).items()))
        code, _ = await self.call("update_object", dict(record, table="configuration", oid=oid, **fields))
        assert code == 0, code

    async def create(self, name, addresses, type_=REPEATER, status=0):
        record = {"table": "service", "name": name, "type": type_, "port": 9630, "status": status,
                  "addresses": [address(a) for a in addresses]}
        code, result = await self.call("create_object", record)
        assert code == 0, code
        return result[0]

    async def update(self, oid, **fields):
        record = (await self.records("service"))[oid]
        if "addresses" in fields:
            fields["addresses"] = [address(a) for a in fields["addresses"]]
        code, _ = await self.call("update_object", dict(record, table="service", oid=oid, **fields))
        assert code == 0, code

    async def delete(self, oid):
        code, _ = await self.call("delete_object", {"table": "service", "oid": oid})
        assert code == 0, code

    async def location(self):
        code, (_, _, _, at, _) = await self.c.call("four11")
        return [at[k] for k in ["latitude", "longitude", "altitude", "size", "horizontal_accuracy",
                                "vertical_accuracy"]]

    async def until_located(self):
        deadline = time.monotonic() + WAIT
        while (await self.location())[:2] == [0.0, 0.0] and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        return await self.location()


def answer(value, status=200):
    return (status, json.dumps(value).encode() if not isinstance(value, bytes) else value)


# --- off by default ---------------------------------------------------------------------------

async def off_phase():
    peers = ZoneServers(PEERS, CA, API_KEY)
    wan, where = StandIn(("127.0.0.1", 8443), CA), StandIn(("127.0.0.1", 8444), CA)
    wan.answer = answer({"ip": "192.0.2.7"})
    where.answer = answer({"loc": "1.5,2.25"})
    off = "public DNS is off: " + NAME + " not updated"

    m = Master({})
    s = await Session().open()
    show("off location", await s.location())
    await s.configure(site_name="Front Office", site_url=SITE_URL)
    oid = await s.create("rep-off", ["10.1.2.3"])
    await s.update(oid, addresses=["10.1.2.9"])
    await s.delete(oid)
    show("off runs", await m.until(off, 3), m.count("discovering"))
    await s.close()
    m.stop()

    # The zone servers without their key are off too; the address service is not asked.
    m = Master({"OLVANE_WAN_ADDRESS_SERVICE": WAN, "OLVANE_PUBLIC_DNS_SERVERS": "127.0.0.2,127.0.0.3"})
    s = await Session().open()
    await s.configure(site_name="Front Office", site_url=SITE_URL)
    await s.create("rep-no-key", ["10.1.2.3"])
    show("no key", await m.until(off))
    await s.close()
    m.stop()
    show("off requests", wan.count(), where.count(), zones())
    peers.stop()


# --- location at set-up -----------------------------------------------------------------------

def error_lines(m):
    return [line for line in m.text().splitlines() if "ERROR" in line]


async def location_phase():
    where = StandIn(("127.0.0.1", 8444), CA)
    untrusted = StandIn(("127.0.0.1", 8445), CA, trusted=False)
    settings = {"OLVANE_LOCATION_SERVICE": LOCATION}

    where.answer = answer({"loc": "1.5,2.25"})
    m = Master(settings)
    s = await Session().open()
    logged = await m.until("latitude = 1.5, longitude = 2.25")
    show("located", logged, await s.until_located())
    r = where.requests[0]
    show("location request", where.count(), r["method"], r["path"], r["headers"].get("User-Agent"))
    await s.close()
    m.stop()
    # A second start finds it; a location with only its size set is none.
    m = Master(settings, folder=m.folder)
    s = await Session().open()
    await s.configure(default_location={"latitude": 0.0, "longitude": 0.0, "altitude": 0.0, "size": 5.0,
                                        "horizontal_accuracy": 0.0, "vertical_accuracy": 0.0})
    await s.close()
    m.stop()
    m = Master(settings, folder=m.folder)
    s = await Session().open()
    show("asked again", where.wait_count(2), await s.until_located())
    await s.close()
    m.stop()

    cases = [
        ("500", answer({}, 500), "location look-up at https://127.0.0.1:8444/json failed: HTTP status 500"),
        ("closed", "close", "location look-up at https://127.0.0.1:8444/json failed"),
        ("array", answer([1]), "response is not JSON object"),
        ("empty", answer({"loc": ""}), "bad JSON string"),
        ("no comma", answer({"loc": "1.5"}), "bad JSON string"),
    ]
    for label, given, expected in cases:
        where.answer = given
        before = where.count()
        m = Master(settings)
        s = await Session().open()
        await m.until(expected)
        show("failed " + label, where.wait_count(before + 1) - before,
             sum(expected in line for line in error_lines(m)), await s.location())
        await s.close()
        m.stop()
        if label == "500":
            # Nothing was stored: the next start asks again.
            where.answer = answer({"loc": "-33.5,151.25"})
            m = Master(settings, folder=m.folder)
            s = await Session().open()
            show("after failure", where.wait_count(before + 2) - before, await s.until_located())
            await s.close()
            m.stop()

    where.answer = answer({"loc": " 1.5x, -2.25y"})
    m = Master(settings)
    s = await Session().open()
    show("atof", await s.until_located())
    await s.close()
    m.stop()

    # The answer changes only the default location of the configuration as stored when it
    # arrives: a site name written meanwhile stays.
    release = threading.Event()

    def held(record):
        release.wait(WAIT)
        return answer({"loc": "3.5,4.5"})

    where.answer = held
    before = where.count()
    m = Master(settings)
    s = await Session().open()
    where.wait_count(before + 1)
    await s.configure(site_name="Written Meanwhile")
    release.set()
    at = await s.until_located()
    stored = next(iter((await s.records("configuration")).values()))
    show("meanwhile", stored["site_name"], at)
    await s.close()
    m.stop()

    # Only https, and only to a service that proves who it is.
    before = where.count()
    m = Master({"OLVANE_LOCATION_SERVICE": "http://127.0.0.1:8444"})
    s = await Session().open()
    refused = await m.until("OLVANE_LOCATION_SERVICE is no https URL")
    show("http location", refused, where.count() - before, await s.location())
    await s.close()
    m.stop()
    m = Master({"OLVANE_LOCATION_SERVICE": UNTRUSTED})
    s = await Session().open()
    failed = await m.until("location look-up at https://127.0.0.1:8445/json failed")
    show("untrusted location", failed, m.count("not trusted") > 0, untrusted.count(), await s.location())
    await s.close()
    m.stop()


# --- WAN address and the public name ------------------------------------------------------------

async def public_phase():
    peers = ZoneServers(PEERS, CA, API_KEY)
    wan = StandIn(("127.0.0.1", 8443), CA)
    wan.answer = answer({"ip": "192.0.2.7"})
    settings = dict(ZONE_SETTINGS, OLVANE_WAN_ADDRESS_SERVICE=WAN)
    done = "addresses set successfully"

    m = Master(settings)
    s = await Session().open()
    await s.configure(site_name="Front Office", site_url=SITE_URL)
    a = await s.create("rep-a", ["127.0.0.1", "::1", "fe80::1", "10.1.2.3"])
    await m.until(done)
    r = wan.requests[0]
    show("wan request", r["method"], r["path"], m.count("wan address is 192.0.2.7"))
    show("first", m.settings_lines(), await until_zones("10.1.2.3/60 10.1.2.3/60"))
    await s.create("rep-b", ["10.1.2.4"], status=-32019)
    await m.until(done, 2)
    show("second", m.settings_lines()[-1], await until_zones("10.1.2.3/60,10.1.2.4/60 10.1.2.3/60,10.1.2.4/60"))
    await s.configure(advertise_wan_address=True)
    await s.update(a, addresses=["10.1.2.3"])
    await m.until(done, 3)
    three = "10.1.2.3/60,10.1.2.4/60,192.0.2.7/60"
    show("advertised", m.settings_lines()[-1], await until_zones(three + " " + three))

    # Whatever the address service says that is no IPv4 address, nothing of it is published.
    cases = [("empty", answer({"ip": ""}), "bad JSON string"),
             ("missing", answer({"address": "192.0.2.7"}), "bad JSON string"),
             ("array", answer([]), "response is not JSON object"),
             ("500", answer({}, 500), "wan address look-up at https://127.0.0.1:8443?format=json failed: "
                                      "HTTP status 500"),
             ("ipv6", answer({"ip": "2001:db8::7"}), None)]
    runs = 3
    for n, (label, given, expected) in enumerate(cases):
        wan.answer = given
        errors = len(error_lines(m))
        await s.update(a, addresses=["10.1.2.3"] + (["::1"] if n % 2 == 0 else []))
        runs += 1
        await m.until(done, runs)
        new = [line for line in error_lines(m)[errors:] if "wan address" in line or "JSON" in line]
        show("wan " + label, [expected in line for line in new], m.settings_lines()[-1])
    wan.answer = answer({"ip": "192.0.2.7"})

    # Both off: the service is asked, its answer not sent.
    await s.configure(advertise_wan_address=False)
    asked = wan.count()
    await s.update(a, addresses=["10.1.2.3"])
    await m.until(done, runs + 1)
    show("both off", wan.count() - asked, m.settings_lines()[-1],
         await until_zones("10.1.2.3/60,10.1.2.4/60 10.1.2.3/60,10.1.2.4/60"))
    await s.close()
    m.stop()

    # The option does what the setting does, and any update of a repeater sends.
    m = Master(settings, ["--advertise-wan-address"], folder=m.folder)
    s = await Session().open()
    await s.update(a, port=9631)
    show("option", await m.until("setting " + NAME + " to 192.0.2.7,10.1.2.3,10.1.2.4..."),
         await until_zones(three + " " + three))
    await s.close()
    m.stop()

    # Without the option: an agent, a repeater update with the same addresses and a
    # configuration without site URL send nothing (the address service is not even asked);
    # new addresses, and the same ones reordered, are sent.
    m = Master(settings, folder=m.folder)
    s = await Session().open()
    sent, asked, ended = len(m.settings_lines()), wan.count(), m.count(done)
    await s.create("agent", ["10.1.2.99"], type_=AGENT)
    await s.update(a, port=9632)
    await s.configure(site_url="")
    c = await s.create("rep-c", ["10.1.2.5"])
    await m.until("no site URL: public DNS not updated")
    await s.configure(site_url=SITE_URL)
    await s.update(c, addresses=["10.1.2.5", "10.1.2.6"])
    await s.update(c, addresses=["10.1.2.6", "10.1.2.5"])
    # Two runs: the first may already read the reordered row.
    await m.until(done, ended + 2)
    show("nothing else", len(m.settings_lines()) - sent, wan.count() - asked, m.settings_lines()[-1])
    await s.close()
    m.stop()
    peers.stop()


# --- mends: one run at a time, withdrawal, https and verification only --------------------------

def serial(m):
    """Every run ended (its outcome logged) before the next one began."""
    state = "idle"
    for line in m.text().splitlines():
        if "setting " + NAME in line or "unsetting addresses on" in line:
            if state == "busy":
                return False
            state = "busy"
        elif "addresses set successfully" in line or "unable to update corvask dns" in line:
            state = "idle"
    return True


async def mends_phase():
    peers = ZoneServers(PEERS, CA, API_KEY)
    wan = StandIn(("127.0.0.1", 8443), CA)
    wan.answer = answer({"ip": "192.0.2.7"})
    untrusted_wan = StandIn(("127.0.0.1", 8445), CA, trusted=False)
    untrusted_zone = StandIn(("127.0.0.4", 8009), CA, trusted=False)
    settings = dict(ZONE_SETTINGS, OLVANE_WAN_ADDRESS_SERVICE=WAN)

    m = Master(settings)
    s = await Session().open()
    await s.configure(site_name="Front Office", site_url=SITE_URL)
    three = [await s.create(f"rep-{n}", [f"10.1.3.{n}"]) for n in (1, 2, 3)]
    all_three = "10.1.3.1/60,10.1.3.2/60,10.1.3.3/60"
    show("back to back", await until_zones(all_three + " " + all_three), m.settings_lines()[-1], serial(m))

    for oid in three:
        await s.delete(oid)
    withdrawn = await m.until("unsetting addresses on " + NAME)
    show("withdrawn", withdrawn, await until_zones("NXDOMAIN NXDOMAIN"))

    # The WAN address was to go in and its look-up failed: nothing is sent.
    await s.configure(advertise_wan_address=True)
    wan.answer = answer({}, 500)
    d = await s.create("rep-d", ["10.1.3.4"])
    show("wan failed", await until_zones("10.1.3.4/60 10.1.3.4/60"))
    await s.delete(d)
    kept = await m.until("not updating " + NAME + ": there are no active addresses")
    show("kept", kept, zones(), serial(m))
    text = m.text()
    show("sending", "sending {\"rrsets\":[{\"name\":\"" + NAME + "\"" in text, API_KEY in text)
    await s.close()
    m.stop()

    # A service URL that is no https URL is refused.
    wan.answer = answer({"ip": "192.0.2.7"})
    asked = wan.count()
    m = Master(dict(settings, OLVANE_WAN_ADDRESS_SERVICE="http://127.0.0.1:8443"), folder=m.folder)
    s = await Session().open()
    e = await s.create("rep-e", ["10.1.3.5"])
    refused = await m.until("OLVANE_WAN_ADDRESS_SERVICE is no https URL")
    show("http", refused, wan.count() - asked, await until_zones("10.1.3.5/60 10.1.3.5/60"))
    await s.close()
    m.stop()

    # A zone server or service that fails verification gets no request: the key stays here.
    m = Master(dict(settings, OLVANE_WAN_ADDRESS_SERVICE=UNTRUSTED,
                    OLVANE_PUBLIC_DNS_SERVERS="127.0.0.2,127.0.0.4"), folder=m.folder)
    s = await Session().open()
    await s.update(e, addresses=["10.1.3.6"])
    failed = await m.until("unable to update corvask dns")
    show("untrusted", failed, m.count("update failed on 127.0.0.4 for name " + NAME), untrusted_zone.count(),
         untrusted_wan.count(), zones())
    with open(m.log, errors="replace") as f:
        show("key logged", API_KEY in f.read())
    await s.close()
    m.stop()
    peers.stop()


PHASES = {"off": off_phase, "location": location_phase, "public": public_phase, "mends": mends_phase}

if __name__ == "__main__":
    asyncio.run(PHASES[PHASE]())
