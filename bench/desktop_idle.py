#!/usr/bin/env python3
"""What the desktop program costs while it idles, page by page, against a bare window.

Run by bench/desktop_idle.sh inside a virtual display and a session bus of its own. It starts
--processes copies of sleep (as bench/page_lists.py does), then the desktop program (the test
driver, which starts exactly as Tidora does) in a home of its own. It shows each page in turn,
lets it settle, and counts the processor time of the program and of every process below it
(its web and network processes, and whatever it ran and waited for meanwhile) over --seconds,
from the clock ticks in /proc. The reference is the bare window of bench/bare_window.cpp,
counted the same way over the same time. It prints the share of one core each used, and
measures, never judges.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_lists import Program, count_named, make_home, start_processes  # noqa: E402

PAGES = ('scan', 'process', 'applications', 'cache', 'uninstaller', 'history', 'settings')
TICK = os.sysconf('SC_CLK_TCK')


def tree_ticks(root):
    """The ticks of `root` and of every process below it (their waited-for children included),
    by process: {pid: (name, ticks)}."""
    parent, ticks = {}, {}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/stat' % pid) as f:
                head, tail = f.read().rsplit(')', 1)
        except OSError:
            continue
        fields = tail.split()
        # After the name: state, ppid, ...; utime, stime, cutime, cstime are fields 14 to 17.
        parent[int(pid)] = int(fields[1])
        ticks[int(pid)] = (head.split('(', 1)[1], sum(int(x) for x in fields[11:15]))
    members, todo = set(), [root]
    while todo:
        pid = todo.pop()
        if pid in members:
            continue
        members.add(pid)
        todo.extend(child for child, up in parent.items() if up == pid)
    return {pid: ticks[pid] for pid in members if pid in ticks}


def core_share(root, seconds):
    """The share of one core used by the tree under `root` over `seconds`, in percent, and the
    busiest of its processes by name."""
    before = tree_ticks(root)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = tree_ticks(root)
    scale = 100.0 / TICK / (time.monotonic() - t0)
    used = {}
    for pid, (name, ticks) in after.items():
        used[name] = used.get(name, 0) + (ticks - before.get(pid, (name, 0))[1]) * scale
    busiest = sorted(used.items(), key=lambda item: -item[1])[:3]
    return sum(used.values()), ', '.join('%s %.2f' % item for item in busiest if item[1] > 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--bare', required=True)
    parser.add_argument('--seconds', type=float, default=60)
    parser.add_argument('--settle', type=float, default=8)
    parser.add_argument('--processes', type=int, default=500)
    parser.add_argument('--pages', default=','.join(PAGES))
    parser.add_argument('--work', required=True)
    opts = parser.parse_args()

    sleepers = start_processes(opts.work, opts.processes)
    log = open(os.path.join(opts.work, 'program.log'), 'a')
    rows = []
    try:
        deadline = time.monotonic() + 60
        while count_named('tidora-bulk') < opts.processes - 50 and time.monotonic() < deadline:
            time.sleep(0.2)
        total = len([p for p in os.listdir('/proc') if p.isdigit()])

        bare_home = os.path.join(opts.work, 'home-bare')
        os.makedirs(os.path.join(bare_home, 'tmp'), mode=0o700)
        env = dict(os.environ, HOME=bare_home, TMPDIR=os.path.join(bare_home, 'tmp'), GDK_BACKEND='x11', NO_AT_BRIDGE='1')
        bare = subprocess.Popen([opts.bare], env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            time.sleep(opts.settle)
            share, busiest = core_share(bare.pid, opts.seconds)
            rows.append(('bare window (reference)', share, busiest))
        finally:
            bare.terminate()
            bare.wait()

        home = os.path.join(opts.work, 'home')
        make_home(home, 32)
        program = Program(opts.driver, home, log)
        try:
            # The first scan and list loads are start-up, not idling.
            program.show('cache')
            program.wait('return document.querySelectorAll(".page-cache .cache-item").length > 0 && '
                         '!document.querySelector(".page-cache .cache-rescan").disabled;')
            for page in opts.pages.split(','):
                program.show(page)
                time.sleep(opts.settle)
                share, busiest = core_share(program.proc.pid, opts.seconds)
                rows.append((page, share, busiest))
        finally:
            program.stop()
    finally:
        os.killpg(sleepers.pid, 9)
        sleepers.wait()

    print('%d processes on the machine, %d of them the bench\'s; %d cores; load %s; %.0f s per page after %.0f s settling'
          % (total, opts.processes, os.cpu_count(), open('/proc/loadavg').read().split()[0], opts.seconds, opts.settle))
    for name, share, busiest in rows:
        print('%-24s %6.2f %% of a core   (%s)' % (name, share, busiest))
    pages = [share for name, share, _ in rows[1:] if name != 'process']
    if pages:
        print('highest page but Processes %.2f %%; median %.2f %%' % (max(pages), statistics.median(pages)))


if __name__ == '__main__':
    main()
