#!/usr/bin/env python3
"""The module driven through PyKCS11 in the runs of the command-count table.

    count_api.py MODULE RUN ARG...

Before each phase the script points vkeyd's trace at a fresh file, $TRACE
followed by "." and the phase's name (CTL is the `vkeyd ctl --socket ...`
command line), so the commands of each phase are counted on their own.

Runs:
  slots LABEL              C_Initialize, 2 x C_GetSlotList, C_GetTokenInfo
  find LABEL PIN N         C_FindObjects over all objects, twice; each
                           must find the N objects
  idle SECONDS             a blocking C_WaitForSlotEvent left alone, then
                           the events of an unplug and a plug of the key
"""
import os
import subprocess
import sys
import threading
import time

import ctypes

import PyKCS11


def ctl(*args):
    subprocess.run(os.environ["CTL"].split() + list(args), check=True, stdout=subprocess.DEVNULL)


def mark(name):
    ctl("trace", os.environ["TRACE"] + "." + name)


def slot_of(lib, label):
    for s in lib.getSlotList(tokenPresent=True):
        if lib.getTokenInfo(s).label.strip() == label:
            return s
    sys.exit("no token " + label)


def main():
    module, run, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    lib = PyKCS11.PyKCS11Lib()
    if run == "slots":
        mark("slots")
        lib.load(module)  # C_Initialize
        slots = lib.getSlotList(tokenPresent=True)  # size, then the list
        lib.getTokenInfo(slots[0])
        mark("end")
        return
    lib.load(module)
    if run == "find":
        label, pin, expected = args[0], args[1], int(args[2])
        s = slot_of(lib, label)
        session = lib.openSession(s, PyKCS11.CKF_SERIAL_SESSION)
        session.login(pin)
        counts = []
        for phase in ("first", "later"):
            mark(phase)
            counts.append(len(session.findObjects([])))
        mark("end")
        print("objects", *counts)
        if any(c != expected for c in counts):
            sys.exit("expected %d objects each time" % expected)
        return
    if run == "idle":
        seconds = float(args[0])
        events = []
        failure = []

        # Called through ctypes, which lets go of the interpreter lock while
        # the call blocks (PyKCS11 keeps it). The same module instance:
        # dlopen of the same path.
        direct = ctypes.CDLL(module)

        def wait():
            slot = ctypes.c_ulong()
            while len(events) < 2:
                rv = direct.C_WaitForSlotEvent(ctypes.c_ulong(0), ctypes.byref(slot), None)
                if rv != 0:
                    failure.append(rv)
                    return
                events.append((slot.value, time.monotonic()))

        lib.getSlotList(tokenPresent=True)
        mark("idle")
        t = threading.Thread(target=wait, daemon=True)
        t.start()
        time.sleep(seconds)
        mark("events")
        if events:
            sys.exit("an event while nothing changed: %r" % (events,))
        for what in ("unplug", "plug"):
            before = len(events)
            start = time.monotonic()
            ctl(what, "0")
            # Reported within half a second on a quiet machine; a busy one gets
            # more time, since only that the event comes at all is checked here.
            while len(events) == before and time.monotonic() - start < 20 and not failure:
                time.sleep(0.01)
            if len(events) == before:
                sys.exit("no event after the %s: %r" % (what, failure))
            print("%s reported after %.0f ms" % (what, (events[-1][1] - start) * 1000))
        mark("end")
        return
    sys.exit("unknown run " + run)


if __name__ == "__main__":
    main()
