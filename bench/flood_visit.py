#!/usr/bin/env python3
"""A whole visit whose telnet caller floods and never reads: makes a small host world (player 3,
a node file INFO.1 with the given minutes left, comm type TELNET on port 1), runs the module on
one end of a socket pair and, from the other end, sends the flood for as long as the module runs
(or the given seconds), never reading. Prints the module's peak resident memory (VmHWM, sampled
every 50 ms) with its course every 2 seconds, and when it ended.

  bench/flood_visit.py build/kvarn 0.25 30            # DO TERMINAL-TYPE over and over
  bench/flood_visit.py build/kvarn 0.25 30 keys        # keys whose echoes are never read
"""
import os, shutil, socket, struct, subprocess, sys, tempfile, time

binary, minutes, seconds = os.path.abspath(sys.argv[1]), sys.argv[2], float(sys.argv[3])
pattern = {"requests": b"\xff\xfd\x18", "keys": b"a"}[sys.argv[4] if len(sys.argv) > 4 else "requests"]

host = tempfile.mkdtemp(prefix="kvarn-flood-")
def record(name, level):
    r = bytearray(236)
    r[0] = len(name)
    r[1:1 + len(name)] = name.encode()
    r[127] = level
    return bytes(r)
open(host + "/PLAYER.DAT", "wb").write(b"".join(record("Rowan" if i == 3 else "Player", 2) for i in range(6)))
open(host + "/KVARN.DTE", "wb").write(struct.pack("<i", 34700) * 8)
open(host + "/INFO.1", "wb").write(("3\r\n3\r\nx\r\nx\r\n%s\r\nRowan\r\nAda\r\nQuill\r\n1\r\n0\r\n38400\r\nTELNET\r\nx\r\nx\r\n" % minutes).encode())
os.symlink(binary, host + "/kvarn")

module, caller = socket.socketpair()
run = subprocess.Popen([host + "/kvarn", "1"], stdin=module, stdout=module, stderr=subprocess.DEVNULL, cwd=host)
module.close()
caller.setblocking(False)
flood = pattern * (65536 // len(pattern))
start, peak, sampled, course = time.time(), 0, 0.0, []
while time.time() - start < seconds and run.poll() is None:
    try:
        caller.send(flood)
    except BlockingIOError:
        pass
    except OSError:
        break
    if time.time() - sampled > 0.05:
        sampled = time.time()
        try:
            for line in open("/proc/%d/status" % run.pid):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except FileNotFoundError:
            pass
        if not course or sampled - start >= course[-1][0] + 2:
            course.append((round(sampled - start, 1), peak))
    time.sleep(0.0005)
time.sleep(0.1)
ended = run.poll() is not None
print("peak %d KiB; %s after %.2f s; (seconds, KiB): %s" % (
    peak, "ended" if ended else "STILL RUNNING", time.time() - start, course))
if not ended:
    run.kill()
shutil.rmtree(host)
