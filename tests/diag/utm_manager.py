#!/usr/bin/env python3
"""A unit-test manager for the tests: finds a running phone, takes its connection
and drives it through its command lines and log channels. Standard library only;
its bytes come from the message format (srpc_wire.py) and the record layouts of
the link, not from the phone's code.

  utm_manager.py SCENARIO LOG [PID [SHELL]]

LOG is the phone's standard error file (its log and test-terminal output); SHELL,
when given, its standard output file, which holds the test terminal's output
apart from the log. Each scenario prints "ok <step>" or "FAIL <step>: why" and
exits 1 when a step failed.

Scenarios:
  session     the phone connects to 10.77.0.1:49010 (its "-tip"/"-tport"); command
              lines, channel control, long texts, bad input, then "quit"
  discovery   queries on UDP 9997 (broadcast, filters, other subnets, "Uqinst"),
              "Uqconn", a malformed frame and a second "Uqconn"
  redirect    the phone retries a silent "-tip" address; "Uqconnect" moves it here
  refused     nothing listens: failures once a second until "ut_off" on the
              phone's TCP terminal (port 9023)
  off         unit-test mode off: nothing bound on 9997 or 9800
  commands    the program and stored-state commands from the manager (channels
              44 and 47) and on the TCP terminal, "ut_off" typed there, then
              "quit"; PID is the phone's process id (for its thread count)
  keys        "dig 12" into the keypad driver's queue (the phone traces its
              pushes at level 2) and "tscreen" on channel 51
  calls       the call, session and network commands once the start-up is
              complete: their answers on channel 44 and in the log, the same
              lines typed on the TCP terminal answering the same
"""

import os
import re
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import srpc_wire as wire  # noqa: E402

MANAGER = "10.77.0.1"
PHONE = "10.77.0.2"
BROADCAST = "10.77.0.255"
OTHER_SUBNET = "10.78.0.5"
DISCOVERY_PORT = 9997
CLIENT_PORT = 9800
SESSION_PORT = 49010
DEFAULT_PORT = 49003
TERMINAL_PORT = 9023
PASSWORD = "418263"
DEVICE_ID = "utdev1"
TIMEOUT = 20.0

ID_UQCONNECT = 1
ID_UCMD = 3
ID_UCMDR = 4
ID_ULCTRL = 5
ID_UQAPP = 5
ID_UQCONN = 6
ID_UQINST = 7
CALL_LOG = 1
CALL_REGISTER = 2
CALL_LEAVE = 3
CALL_ANSWER = 6

RESULT_ZERO = wire.message(wire.ID_RESULT, bytes(2))


class Failed(Exception):
    pass


class Log:
    """The phone's output files, read as they grow."""

    def __init__(self, *paths):
        self.paths = paths

    def text(self):
        texts = []
        for path in self.paths:
            try:
                with open(path, "rb") as f:
                    texts.append(f.read().decode("latin-1"))
            except OSError:
                pass
        return "".join(texts)

    def wait(self, text, count=1, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.text().count(text) >= count:
                return True
            time.sleep(0.05)
        return False


class Stream:
    """Messages of one TCP connection."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.data = b""

    def read(self):
        """(function id, decoded record), or None when the peer closed."""
        while True:
            if len(self.data) >= 4:
                fid, length = wire.parse_header(self.data)
                if len(self.data) >= 4 + length:
                    payload = self.data[4:4 + length]
                    self.data = self.data[4 + length:]
                    record = wire.decode(payload, 1280)
                    if isinstance(record, int):
                        raise Failed("undecodable record of id %d" % fid)
                    return fid, record
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.data += chunk

    def send(self, fid, record=b""):
        self.sock.sendall(wire.message(fid, record))


def log_record(record):
    """(channel, text) of a log record (call 1)."""
    if len(record) != 1040:
        raise Failed("log record of %d bytes" % len(record))
    channel = struct.unpack_from("<H", record, 4)[0]
    text = record[12:12 + 1025].split(b"\0", 1)[0].decode("latin-1")
    return channel, text


def command_record(line):
    data = line.encode("latin-1")
    return data + bytes(257 - len(data)) if len(data) < 257 else data[:257]


def lctrl_record(operation, action, channels):
    listed = list(channels) + [0] * (256 - len(channels))
    return struct.pack("<BB256H", operation, action, *listed)


class Manager:
    def __init__(self, log, shell=None):
        self.log = log
        # The test terminal's output without log lines, when it has a file of
        # its own.
        self.shell = shell or log
        self.failed = 0

    def check(self, name, condition, why=""):
        if condition:
            print("ok %s" % name)
        else:
            print("FAIL %s: %s" % (name, why))
            self.failed += 1
        sys.stdout.flush()
        return condition

    # ------------------------------------------------------------- TCP side

    def accept(self, port, registration_checks=True, instance=0):
        """Listens on the manager's address, takes the phone's connection and its
        registration, answers it and reads the instance line on channel 56."""
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((MANAGER, port))
        server.listen(1)
        server.settimeout(TIMEOUT)
        conn, peer = server.accept()
        server.close()
        stream = Stream(conn)
        self.check("connection from the phone's client port", peer == (PHONE, CLIENT_PORT), str(peer))
        got = stream.read()
        if got is None or got[0] != CALL_REGISTER:
            raise Failed("no registration: %r" % (got,))
        record = got[1]
        if registration_checks:
            ok = len(record) == 264
            fields = struct.unpack_from("<HHHB", record, 0) if ok else None
            device = record[7:].split(b"\0", 1)[0].decode("latin-1") if ok else None
            self.check("registration record", ok and fields == (28, 0, instance, 1) and device == DEVICE_ID,
                       "%r %r" % (fields, device))
        stream.sock.sendall(RESULT_ZERO)
        got = stream.read()
        channel, text = log_record(got[1]) if got and got[0] == CALL_LOG else (None, None)
        self.check("instance number on channel 56", (channel, text) == (56, str(instance)), "%r" % (got,))
        return stream

    def command(self, stream, line, raw=None):
        """Sends "Ucmd"; the log lines that came before its result."""
        stream.send(ID_UCMD, raw if raw is not None else command_record(line))
        lines = []
        while True:
            got = stream.read()
            if got is None:
                raise Failed("connection closed during %r" % line)
            fid, record = got
            if fid == wire.ID_RESULT:
                if record != bytes(2):
                    raise Failed("result %r for %r" % (record, line))
                return lines
            if fid == CALL_LOG:
                # Channel 57 carries the start-up's results, which go on meanwhile.
                if log_record(record)[0] != 57:
                    lines.append(log_record(record))
            else:
                raise Failed("unexpected id %d during %r" % (fid, line))

    def answers(self, lines, channel):
        """The texts of lines on a channel, without the lines' state reports."""
        return [text for ch, text in lines if ch == channel and not text.startswith("LINE:")]

    def collect(self, stream, channel, count, timeout):
        """Log lines on a channel that arrive within timeout seconds, at most count."""
        found = []
        stream.sock.settimeout(0.2)
        deadline = time.time() + timeout
        try:
            while len(found) < count and time.time() < deadline:
                try:
                    got = stream.read()
                except socket.timeout:
                    continue
                if got is None:
                    raise Failed("connection closed while waiting on channel %d" % channel)
                if got[0] == CALL_LOG and log_record(got[1])[0] == channel:
                    found.append(log_record(got[1])[1])
        finally:
            stream.sock.settimeout(TIMEOUT)
        return found

    def printed(self, stream, line, text):
        """Sends a command line; true when the phone's log shows text once more."""
        before = self.log.text().count(text)
        self.command(stream, line)
        return self.log.wait(text, count=before + 1)

    def lctrl(self, stream, operation, action, channels):
        stream.send(ID_ULCTRL, lctrl_record(operation, action, channels))
        # No answer: an empty command after it shows it was taken.
        self.command(stream, "")

    # ------------------------------------------------------------- UDP side

    def query(self, answer, type_filter=0xFFFF, instance_filter=0xFFFF, device_filter="*", source=MANAGER,
              to=BROADCAST):
        """Sends "Uqapp" from an unbound socket at source, asking for the answer on
        the socket answer."""
        record = struct.pack("<HHH", answer.getsockname()[1], type_filter, instance_filter)
        record += device_filter.encode("latin-1").ljust(258, b"\0")
        self.send_udp(ID_UQAPP, record, source, to)

    def send_udp(self, fid, record, source=MANAGER, to=BROADCAST):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((source, 0))
        s.sendto(wire.message(fid, record), (to, DISCOVERY_PORT))
        s.close()

    def answer_of(self, sock):
        """Answers the phone's connection test and returns its answer record."""
        sock.settimeout(TIMEOUT)
        fid = wire.ID_CLOSE
        while fid == wire.ID_CLOSE:
            # The close notice of the endpoint that sent an earlier answer.
            data, peer = sock.recvfrom(2048)
            fid, _ = wire.parse_header(data)
        if fid != wire.ID_TEST:
            raise Failed("expected the connection test, got id %d" % fid)
        sock.sendto(RESULT_ZERO, peer)
        data, peer2 = sock.recvfrom(2048)
        fid, length = wire.parse_header(data)
        if fid != CALL_ANSWER or peer2 != peer:
            raise Failed("expected the answer, got id %d from %r" % (fid, peer2))
        return wire.decode(data[4:4 + length], 1280)


def udp_socket(address=MANAGER):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    return s


def nothing_waiting(sock):
    sock.setblocking(False)
    try:
        sock.recv(2048)
        return False
    except BlockingIOError:
        return True


def session(m):
    stream = m.accept(SESSION_PORT)
    m.check("connected line", m.log.wait("Instance 0 connected to UTM (%s:%d)" % (PHONE, CLIENT_PORT)))

    lines = m.command(stream, "ut_print a b")
    m.check("ut_print answered with nothing logged", lines == [], repr(lines))
    m.check("ut_print on the terminal", m.log.wait("a b \n"))

    lines = m.command(stream, "")
    m.check("empty command answered", lines == [], repr(lines))

    lines = m.command(stream, "get_cfg sip_config device_id")
    m.check("channel 44 off at first", lines == [], repr(lines))
    m.lctrl(stream, 0, 2, [44])
    lines = m.command(stream, "get_cfg sip_config device_id")
    # A line's state report ("LINE:...") may come on channel 44 at any time
    # while it is on; the command's own answer is what is checked here.
    answers = [line for line in lines if not line[1].startswith("LINE:")]
    m.check("answer on channel 44", answers == [(44, "CFG=" + DEVICE_ID)], repr(lines))

    # Save and switch all off, then restore the table with 44 on.
    m.lctrl(stream, 3, 0, [])
    lines = m.command(stream, "get_cfg sip_config device_id")
    m.check("all channels off", lines == [], repr(lines))
    m.lctrl(stream, 2, 0, [])
    lines = m.command(stream, "get_cfg sip_config device_id")
    m.check("table restored", lines == [(44, "CFG=" + DEVICE_ID)], repr(lines))
    # All on except 44 (entries 0, 83 and 65535 skipped).
    m.lctrl(stream, 4, 1, [0, 44, 83, 65535])
    lines = m.command(stream, "get_cfg sip_config device_id")
    m.check("all on except the listed one", lines == [], repr(lines))
    m.lctrl(stream, 0, 2, [44])

    lines = m.command(stream, "get_cfg sip_config fwd_address")
    m.check("a long text is cut to 1023 characters",
            len(lines) == 1 and lines[0][1] == ("CFG=" + "f" * 2000)[:1023], repr([len(t) for _, t in lines]))

    m.command(stream, "system echo unidentified")
    m.check("only the test terminal's commands", m.log.wait("Command system can't be identified\n"))

    # 257 bytes without a terminator: at most 256 run.
    line = "ut_print " + "z" * 248
    m.command(stream, None, raw=line.encode("latin-1"))
    m.check("a command line is read to 256 characters",
            m.log.wait("z" * 247 + " \n") and "z" * 248 not in m.log.text())

    # The answer to "quit" and the shut-down's leaving may come in either order.
    stream.send(ID_UCMD, command_record("quit"))
    seen = []
    while True:
        got = stream.read()
        if got is None:
            break
        if got[0] != wire.ID_RESULT and not (got[0] == CALL_LOG and log_record(got[1])[0] == 57):
            seen.append(got)
    m.check("the phone leaves with call 3 and a close notice",
            [fid for fid, _ in seen] == [CALL_LEAVE, wire.ID_CLOSE], repr(seen))
    m.check("disconnected line", m.log.wait("Disconnected from UTM"))


def discovery(m):
    answer = udp_socket()
    filtered = udp_socket()
    m.query(answer)
    record = m.answer_of(answer)
    ok = isinstance(record, bytes) and len(record) == 276
    fields = struct.unpack_from("<HHB", record, 0) if ok else None
    device = record[5:262].split(b"\0", 1)[0].decode() if ok else None
    serial = record[262:275].split(b"\0", 1)[0].decode() if ok else ""
    m.check("answer record", ok and fields == (28, 0, 1) and device == DEVICE_ID, "%r %r" % (fields, device))
    m.check("serial number", len(serial) == 12 and all(c in "0123456789ABCDEF" for c in serial), serial)

    # Filtered and foreign queries go unanswered: each is followed by one that is
    # answered, which the phone handles after it.
    for name, kwargs in [("another device type", dict(type_filter=27)),
                         ("another device id", dict(device_filter="other")),
                         ("another instance", dict(instance_filter=4)),
                         ("a sender outside the home subnet", dict(source=OTHER_SUBNET, to=PHONE))]:
        m.query(filtered, **kwargs)
        m.query(answer, to=PHONE)
        m.answer_of(answer)
        m.check(name + " ignored", nothing_waiting(filtered))
        filtered.setblocking(True)
    m.check("ignored line", m.log.wait("Query from %s:" % OTHER_SUBNET))
    loop_answer = udp_socket("127.0.0.1")
    m.query(loop_answer, source="127.0.0.1", to="127.0.0.1")
    m.check("a query over loopback is answered", len(m.answer_of(loop_answer)) == 276)

    # A new instance number, in the answers and the next registration.
    m.send_udp(ID_UQINST, struct.pack("<H", 5), to=PHONE)
    m.query(answer, instance_filter=5, to=PHONE)
    record = m.answer_of(answer)
    m.check("Uqinst", struct.unpack_from("<H", record, 2)[0] == 5)

    m.send_udp(ID_UQCONN, b"", to=PHONE)
    stream = m.accept(DEFAULT_PORT, instance=5)
    m.check("Uqconn connects to the sender's port 49003", stream is not None)

    # A malformed frame (a literal block running past the payload) drops the
    # connection; a later Uqconn connects again.
    stream.sock.sendall(struct.pack("<HH", ID_UCMD, 5) + bytes.fromhex("0005616263"))
    seen = []
    while True:
        got = stream.read()
        if got is None:
            break
        if not (got[0] == CALL_LOG and log_record(got[1])[0] == 57):
            seen.append(got[0])
    m.check("a malformed frame drops the connection", seen in ([], [wire.ID_CLOSE]), repr(seen))
    m.send_udp(ID_UQCONN, b"", to=PHONE)
    stream = m.accept(DEFAULT_PORT, instance=5)
    lines = m.command(stream, "ut_print again")
    m.check("commands after reconnecting", m.log.wait("again \n"))


def redirect(m):
    m.check("the silent address fails", m.log.wait("UTM connection failed: "))
    m.send_udp(ID_UQCONNECT, struct.pack("<IHH", struct.unpack(">I", socket.inet_aton(MANAGER))[0], 1234, 0),
               to=PHONE)
    stream = m.accept(SESSION_PORT)
    m.check("the next attempt goes to the new address on the old port", stream is not None)


def terminal_line(line):
    """Types a line on the phone's TCP terminal after its password."""
    s = socket.create_connection(("127.0.0.1", TERMINAL_PORT), timeout=TIMEOUT)
    got = b""
    while b"Password: " not in got:
        chunk = s.recv(256)
        if not chunk:
            raise Failed("terminal closed before the password")
        got += chunk
    s.sendall(PASSWORD.encode() + b"\r\n")
    s.sendall(line.encode() + b"\r")
    return s


class Terminal:
    """The phone's TCP terminal after its password; lines typed, output read."""

    def __init__(self):
        self.sock = terminal_line("")
        self.got = b""
        self.seen = 0

    def wait(self, text, timeout=TIMEOUT):
        """True when text came after what an earlier wait found."""
        data = text.encode("latin-1")
        deadline = time.time() + timeout
        while data not in self.got[self.seen:] and time.time() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.time()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            self.got += chunk
        at = self.got.find(data, self.seen)
        if at < 0:
            return False
        self.seen = at + len(data)
        return True

    def run(self, line, text, timeout=TIMEOUT):
        self.sock.sendall(line.encode("latin-1") + b"\r")
        return self.wait(text, timeout)


def thread_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except (OSError, ValueError):
        return 0


def commands(m, pid):
    stream = m.accept(SESSION_PORT)
    # The start-up's own output (the lines' states on channel 44, its lines on
    # standard output) is over before the commands.
    m.check("start-up complete", m.log.wait("Startup complete."))
    m.lctrl(stream, 0, 2, [44, 47])

    version = m.answers(m.command(stream, "version"), 44)
    m.check("version on channel 44",
            len(version) == 1 and re.match(r"^TOVB2:Version=[^;]+;Build=[^;]+;Date=.+$", version[0]), repr(version))
    version = version[0] if version else "?"
    m.check("version on the terminal", m.log.wait(version + "\n"))

    # The terminal's output reaches the log through its writer thread: each
    # check waits for it.
    for line, text in [("power", "AC Adaptor: off; -48V: off\n"),
                       ("ds 5", "debug sockets: 5\n"),
                       ("ds", "debug sockets: 1\n"),
                       ("flash_write 2", "Saving configuration 2 times.\n"),
                       ("flash_write x", " flash_write         Writes to flash N times\n"),
                       ("clear_sets", "Clearing call logs: dialed... received... done.\n"),
                       ("ut_print a b", "a b \n")]:
        m.check(line, m.printed(stream, line, text), repr(m.log.text()[-300:]))
        if line == "flash_write 2":
            m.check("flash_write's last line", m.log.wait("\nDone saving configuration."))
    lines = m.command(stream, "ut_rtpstat x")
    # The lines' state reports are the link's own, sent as the states change.
    own = [line for line in lines if not line[1].startswith("LINE:")]
    m.check("ut_rtpstat sends nothing", own == [], repr(lines))

    # Read where no log line comes: the relay writes the terminal's output as it
    # reads it, and a log line (the second command's "Cmd: mem") can land inside
    # the first answer's line in a file they share.
    m.command(stream, "mem")
    m.command(stream, "mem")
    figure = r"[0-9]+(?:\.[0-9]{3})*"
    change = r"\([+-]%s/[+-]%s\)" % (figure, figure)
    m.shell.wait("Memory:", count=2)
    m.check("mem without and then with its changes",
            re.search(r"Memory:  Total: %s  Alloc: %s \n[\s\S]*?Memory:  Total: %s %s Alloc: %s %s\n"
                      % (figure, figure, figure, change, figure, change), m.shell.text()),
            repr(m.shell.text()[m.shell.text().find("Memory:"):][:600]))

    m.command(stream, "top")
    m.log.wait("idle: ")
    shares = re.findall(r"User: (\d+)\.(\d)%, nice: (\d+)\.(\d)%, sys: (\d+)\.(\d)%, idle: (\d+)\.(\d)%\n",
                        m.log.text())
    total = sum(int(a) * 10 + int(b) for a, b in zip(shares[-1][0::2], shares[-1][1::2])) if shares else 0
    m.check("top's four shares make the whole", 997 <= total <= 1003, repr(shares))

    for line in ["pit_start", "ut_print profiled", "pit_stop", "pit_print"]:
        m.command(stream, line)
    m.check("the profiler's commands run", m.log.wait("profiled \n") and "Exception <" not in m.log.text(),
            m.log.text()[-400:])

    threads = thread_count(pid)
    before = m.log.text().count("Stack trace:\n")
    m.command(stream, "bt")
    m.log.wait("Stack trace:\n", count=before + threads)
    traces = m.log.text().count("Stack trace:\n") - before
    m.check("bt: a trace of every thread", threads > 5 and traces >= min(threads, thread_count(pid)),
            "%d traces, %d threads" % (traces, threads))
    m.check("the phone runs on after bt", m.printed(stream, "ut_print after bt", "after bt \n"))

    # The probe asks the heap for up to 2 GiB, which takes a while.
    stream.sock.settimeout(300)
    lines = m.command(stream, "test")
    stream.sock.settimeout(TIMEOUT)
    m.check("test on channel 47", m.answers(lines, 47) == ["test"], repr(lines))
    # Its own lines go to standard output straight, and can come before the
    # terminal's line end.
    m.check("test on the terminal", m.shell.wait("Test command received"))

    t = Terminal()
    m.check("the TCP terminal prints the version", t.run("version", version + "\r\n"))
    m.check("power typed", t.run("power", "AC Adaptor: off; -48V: off\r\n"))
    m.check("ds typed", t.run("ds", "debug sockets: 1\r\n"))
    m.check("format characters echoed", t.run("ut_print %s %n 100%", "%s %n 100% \r\n"))
    # The history holds the log, where the manager's command lines are logged;
    # the log goes on meanwhile, so the line is among the last hundred.
    m.command(stream, "ut_print %x %n 50%")
    m.check("tail prints a log with format characters as data",
            m.log.wait("Cmd: ut_print %x %n 50%\n") and t.run("tail 100", "Cmd: ut_print %x %n 50%\r\n"),
            repr(t.got[-300:]))

    t.sock.sendall(b"ut_off\r")
    seen = []
    while True:
        got = stream.read()
        if got is None:
            break
        if got[0] != CALL_LOG:
            seen.append(got[0])
    m.check("ut_off: the phone leaves with call 3 and a close notice", seen == [CALL_LEAVE, wire.ID_CLOSE], repr(seen))
    m.check("disconnected line", m.log.wait("Disconnected from UTM"))
    t.sock.sendall(b"quit\r")
    # Read on until the program ends: closing with its output unread would reset
    # the connection, and a "quit" it had not read yet would be lost with it.
    # Its own end may come as a reset.
    try:
        t.wait("\0never", timeout=TIMEOUT)
    except OSError:
        pass
    t.sock.close()


def keys(m, pid):
    stream = m.accept(SESSION_PORT)
    before = m.log.text().count("Kbd:Push ")
    m.command(stream, "dig 12")
    m.check("dig 12: two pushes into the keypad queue", m.log.wait("Kbd:Push ", count=before + 2))

    m.lctrl(stream, 0, 2, [51])
    screen = m.answers(m.command(stream, "tscreen"), 51)
    m.check("tscreen alone: the whole screen once", [len(t) for t in screen] == [28], repr(screen))

    got = m.answers(m.command(stream, "tscreen 1 0 14 3"), 51)
    got += m.collect(stream, 51, 3 - len(got), 10)
    m.check("tscreen 1 0 14 3: line 1 three times", [len(t) for t in got] == [14] * 3, repr(got))
    m.check("no fourth time", m.collect(stream, 51, 1, 0.6) == [])

    got = m.answers(m.command(stream, "tscreen 0 0 28 5 1000"), 51)
    got += m.answers(m.command(stream, "tscreen 0 0 28 0"), 51)
    m.check("a count of 0 stops the repetition",
            len(got) == 1 and m.collect(stream, 51, 1, 2.5) == [], repr(got))

    m.check("seven words: the help line",
            m.printed(stream, "tscreen 1 2 3 4 5 6",
                      " tscreen             Send screen data to the UTC <tscreen r c nc [times [delay]]>\n"))
    lines = m.command(stream, "tscreen 3 0")
    m.check("a start outside the screen sends nothing", m.answers(lines, 51) == [], repr(lines))

    got = m.answers(m.command(stream, "tscreen 0 0 14 4 300"), 51)
    meanwhile = m.command(stream, "ut_print meanwhile")
    got += m.answers(meanwhile, 51)
    # Other threads' lines can fall between the printed text and its line end.
    printed = re.compile(r"(?<!ut_print )meanwhile ")
    deadline = time.time() + TIMEOUT
    while not printed.search(m.log.text()) and time.time() < deadline:
        time.sleep(0.05)
    m.check("the terminal takes other lines while tscreen repeats", printed.search(m.log.text()) is not None)
    got += m.collect(stream, 51, 4 - len(got), 10)
    m.check("the repetition goes on to its count", [len(t) for t in got] == [14] * 4, repr(got))
    m.check("the keypad saw nothing else", m.log.text().count("Kbd:Push ") == before + 2)


ESTATE_HELP = " estate              Get encryption state of line. Usage enc [line - 1..4]\n"


def calls(m):
    stream = m.accept(SESSION_PORT)
    m.check("start-up complete", m.log.wait("Startup complete."))
    m.lctrl(stream, 0, 2, [44])
    # (line, what it prints, its answers on channel 44)
    table = [
        ("s_check_idle checkidle", "", ["SIP:Idle"]),
        ("s_force_idle CheckIdle", "", ["SIP:Idle"]),
        ("s_check_idle", "SIP is Idle\n", []),
        ("get_payload 1", "Line 1: payload type=-1\n", ["Payload=-1"]),
        ("get_payload 3", "Line 3: payload type=-1\n", ["Payload=-1"]),
        ("estate 1", "Encrypt:1:0\n", ["Encrypt:1:0"]),
        ("estate 3", ESTATE_HELP, []),
        ("s_sctrl_print", "Session Controller: State: SM_State_Idle\n", []),
        ("start_rtp 1x", "type start_rtp for help.\n", []),
        ("dns sip", " dns                 dns service proto [domain]\n", []),
        ("dhcp_cb stopped", " dhcp_cb             DHCP callback (BUSY | READY | ERROR)\n", []),
    ]
    for number, (line, text, answers) in enumerate(table):
        # A marker after the line: what the line printed on the console (the
        # log) is what the log holds between the two.
        marker = "after %d \n" % number
        start = len(m.log.text())
        got = m.answers(m.command(stream, line), 44)
        m.command(stream, "ut_print " + marker.strip())
        m.check(line + ": on channel 44", got == answers, repr(got))
        m.log.wait(marker)
        printed = m.log.text()[start:]
        printed = printed[:printed.find(marker)]
        m.check(line + ": printed", (text in printed) if text else "SIP is" not in printed, repr(printed[-300:]))

    # Typed on the TCP terminal: the same texts there, the same answers on
    # channel 44.
    t = Terminal()
    for line, text, answers in table:
        if not text:
            continue
        m.check(line + ": the same typed on the terminal", t.run(line, text.replace("\n", "\r\n")),
                repr(t.got[-300:]))
        got = [a for a in m.collect(stream, 44, len(answers), 10) if not a.startswith("LINE:")]
        m.check(line + ": typed, on channel 44", got == answers, repr(got))

    # An audio port in use makes the idle phone active. The manager's lines now
    # print on the active terminal, the TCP one.
    m.command(stream, "adcon tone 0 mixer 0")
    got = m.answers(m.command(stream, "s_check_idle checkidle"), 44)
    m.check("an audio port in use: active on channel 44", got == ["SIP:Active"], repr(got))
    m.command(stream, "s_check_idle")
    m.check("active, printed on the active terminal", t.wait("SIP is Active\r\n"), repr(t.got[-300:]))
    m.check("active, typed", t.run("s_check_idle", "SIP is Active\r\n"), repr(t.got[-300:]))
    t.sock.close()


def refused(m):
    m.check("failures once a second", m.log.wait("UTM connection failed: ", count=2))
    s = terminal_line("ut_off")
    m.check("ut_off aborts the loop", m.log.wait("Connecting aborted"))
    s.sendall(b"ut_print typed here\r")
    got = b""
    deadline = time.time() + TIMEOUT
    while b"typed here \r\n" not in got and time.time() < deadline:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    m.check("the TCP terminal runs the same commands", b"typed here \r\n" in got, repr(got[-200:]))
    s.close()


def off(m):
    out = subprocess.run(["ss", "-Hlntu"], capture_output=True, text=True).stdout
    ports = [line.split()[4] for line in out.splitlines() if len(line.split()) > 4]
    m.check("nothing bound on 9997 or 9800",
            not any(p.endswith(":%d" % DISCOVERY_PORT) or p.endswith(":%d" % CLIENT_PORT) for p in ports), out)


SCENARIOS = {"session": session, "discovery": discovery, "redirect": redirect, "refused": refused, "off": off,
             "calls": calls}
WITH_PID = {"commands": commands, "keys": keys}


def main():
    if len(sys.argv) not in (3, 4, 5) or sys.argv[1] not in list(SCENARIOS) + list(WITH_PID):
        print(__doc__)
        return 2
    shell = sys.argv[4:5]
    m = Manager(Log(sys.argv[2], *shell), Log(*shell) if shell else None)
    try:
        if sys.argv[1] in WITH_PID:
            WITH_PID[sys.argv[1]](m, int(sys.argv[3]) if len(sys.argv) >= 4 else 0)
        else:
            SCENARIOS[sys.argv[1]](m)
    except (Failed, OSError) as e:
        m.check("scenario ran to its end", False, "%s: %s" % (type(e).__name__, e))
    return 1 if m.failed else 0


if __name__ == "__main__":
    sys.exit(main())
