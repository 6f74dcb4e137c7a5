#!/usr/bin/env python3
"""What one call of each 5 s list costs the program and its web process, beside --processes
idle processes.

Run by bench/list_calls.sh inside a virtual display and a session bus of its own. It starts
the idle processes (as bench/page_lists.py does) and the desktop program (the test driver,
which starts exactly as Tidora does) in a home of its own, shows Smart Scan, and then has the
page call `list_all_processes` and `list_applications` --calls times each, one after the other,
through the bridge as the pages do. It counts the processor time of the program and of its web
process over those calls, from the clock ticks in /proc, and prints milliseconds per call. With
--before it measures an older driver the same way first, in the same run. It measures and never
judges.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_idle import tree_ticks  # noqa: E402
from page_lists import Program, make_home, processes_up, start_processes  # noqa: E402

TICK = os.sysconf('SC_CLK_TCK')
COMMANDS = ('list_all_processes', 'list_applications')


def web_process_of(root):
    """The web process started below `root`."""
    for pid, (name, _) in tree_ticks(root).items():
        if name.startswith('WebKitWebProces'):
            return pid
    raise SystemExit('no web process below the program')


def ticks(pid):
    return tree_ticks(pid)[pid][1]


def measure(driver, home, log, calls):
    make_home(home, 32)
    program = Program(driver, home, log)
    try:
        program.show('scan')
        time.sleep(3)
        web = web_process_of(program.proc.pid)
        rows = []
        for command in COMMANDS:
            before = (ticks(program.proc.pid), ticks(web))
            program.js('const ipc = window.__TIDORA_IPC__;'
                       'for (let i = 0; i < args[1]; i++) await ipc.invoke(args[0], {}); return true;', command, calls)
            after = (ticks(program.proc.pid), ticks(web))
            rows.append((command, *((b - a) * 1000.0 / TICK / calls for a, b in zip(before, after))))
        return rows
    finally:
        program.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--before')
    parser.add_argument('--calls', type=int, default=20)
    parser.add_argument('--processes', type=int, default=500)
    parser.add_argument('--work', required=True)
    opts = parser.parse_args()
    sleepers = start_processes(opts.work, opts.processes)
    log = open(os.path.join(opts.work, 'program.log'), 'a')
    runs = []
    try:
        total = processes_up(opts.processes)
        if opts.before:
            runs.append(('before', measure(opts.before, os.path.join(opts.work, 'home-before'), log, opts.calls)))
        runs.append(('this build', measure(opts.driver, os.path.join(opts.work, 'home'), log, opts.calls)))
    finally:
        os.killpg(sleepers.pid, 9)
        sleepers.wait()
    print('%d processes on the machine; %d calls of each list, one after the other; load %s'
          % (total, opts.calls, open('/proc/loadavg').read().split()[0]))
    for title, rows in runs:
        for command, program_ms, web_ms in rows:
            print('%-11s %-20s program %6.1f ms   web process %6.1f ms   per call' % (title, command, program_ms, web_ms))


if __name__ == '__main__':
    main()
