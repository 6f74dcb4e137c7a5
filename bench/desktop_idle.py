#!/usr/bin/env python3
"""What the desktop program costs while it idles, page by page, against a bare window.

Run by bench/desktop_idle.sh inside a virtual display and a session bus of its own. It starts
--processes copies of sleep (as bench/page_lists.py does), then the desktop program (the test
driver, which starts exactly as Tidora does) in a home of its own. It shows each page in turn,
lets it settle, and counts the processor time of the program and of every process below it
(its web and network processes, and whatever it ran and waited for meanwhile) over --seconds,
from the clock ticks in /proc. The reference is the bare window of bench/bare_window.cpp,
counted the same way over the same time. Beside each figure it counts, over the same
interval, a process viewer left open at the same 5 s refresh: `htop -d 50` in a detached tmux
session of 50 rows and 200 columns (the column is left out, with a word why, when either is
missing). --before measures an older driver the same way, right before this one, so that a
change shows as two columns of one run. It prints the share of one core each used, and
measures, never judges.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_lists import Program, make_home, processes_up, start_processes  # noqa: E402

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


def core_shares(roots, seconds):
    """The share of one core used by the tree under each of `roots` over the same `seconds`, in
    percent, each with the busiest of its processes by name."""
    before = [tree_ticks(root) if root else {} for root in roots]
    t0 = time.monotonic()
    time.sleep(seconds)
    after = [tree_ticks(root) if root else {} for root in roots]
    scale = 100.0 / TICK / (time.monotonic() - t0)
    shares = []
    for was, now in zip(before, after):
        used = {}
        for pid, (name, ticks) in now.items():
            used[name] = used.get(name, 0) + (ticks - was.get(pid, (name, 0))[1]) * scale
        busiest = sorted(used.items(), key=lambda item: -item[1])[:3]
        shares.append((sum(used.values()), ', '.join('%s %.2f' % item for item in busiest if item[1] > 0)))
    return shares


class Viewer:
    """`htop -d 50` in a detached tmux session of 50x200, with a home of its own; `pid` is None
    (and `missing` says why) when htop or tmux is not installed."""

    def __init__(self, work):
        self.pid = None
        self.missing = [tool for tool in ('htop', 'tmux') if shutil.which(tool) is None]
        if self.missing:
            return
        home = os.path.join(work, 'home-viewer')
        os.makedirs(home, exist_ok=True)
        self.socket = os.path.join(work, 'tmux.socket')
        env = dict(os.environ, HOME=home, TERM='xterm-256color')
        env.pop('TMUX', None)
        subprocess.run(['tmux', '-S', self.socket, '-f', '/dev/null', 'new-session', '-d', '-x', '200', '-y', '50',
                        'exec htop -d 50'], env=env, check=True)
        panes = subprocess.run(['tmux', '-S', self.socket, 'list-panes', '-F', '#{pane_pid}'], env=env,
                               capture_output=True, text=True, check=True)
        self.pid = int(panes.stdout.split()[0])

    def stop(self):
        if self.pid is not None:
            subprocess.run(['tmux', '-S', self.socket, 'kill-server'], stderr=subprocess.DEVNULL)


def measure_program(driver, home, log, pages, settle, seconds, viewer):
    """Rows (page, share, busiest, viewer share) of one driver, page by page."""
    make_home(home, 32)
    program = Program(driver, home, log)
    rows = []
    try:
        # The first scan and list loads are start-up, not idling.
        program.show('cache')
        program.wait('return document.querySelectorAll(".page-cache .cache-item").length > 0 && '
                     '!document.querySelector(".page-cache .cache-rescan").disabled;')
        for page in pages:
            program.show(page)
            time.sleep(settle)
            (share, busiest), (viewer_share, _) = core_shares([program.proc.pid, viewer.pid], seconds)
            rows.append((page, share, busiest, viewer_share if viewer.pid else None))
    finally:
        program.stop()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--bare', required=True)
    parser.add_argument('--seconds', type=float, default=60)
    parser.add_argument('--settle', type=float, default=8)
    parser.add_argument('--processes', type=int, default=500)
    parser.add_argument('--pages', default=','.join(PAGES))
    parser.add_argument('--work', required=True)
    parser.add_argument('--before', help='an older driver, measured the same way first')
    opts = parser.parse_args()

    sleepers = start_processes(opts.work, opts.processes)
    log = open(os.path.join(opts.work, 'program.log'), 'a')
    viewer = None
    runs = []
    try:
        total = processes_up(opts.processes)
        viewer = Viewer(opts.work)

        bare_home = os.path.join(opts.work, 'home-bare')
        os.makedirs(os.path.join(bare_home, 'tmp'), mode=0o700)
        env = dict(os.environ, HOME=bare_home, TMPDIR=os.path.join(bare_home, 'tmp'), GDK_BACKEND='x11', NO_AT_BRIDGE='1')
        bare = subprocess.Popen([opts.bare], env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            time.sleep(opts.settle)
            (share, busiest), (viewer_share, _) = core_shares([bare.pid, viewer.pid], opts.seconds)
            bare_row = ('bare window (reference)', share, busiest, viewer_share if viewer.pid else None)
        finally:
            bare.terminate()
            bare.wait()

        pages = opts.pages.split(',')
        if opts.before:
            runs.append(('before', measure_program(opts.before, os.path.join(opts.work, 'home-before'), log, pages,
                                                   opts.settle, opts.seconds, viewer)))
        runs.append(('this build' if opts.before else '', measure_program(opts.driver, os.path.join(opts.work, 'home'),
                                                                           log, pages, opts.settle, opts.seconds,
                                                                           viewer)))
    finally:
        if viewer:
            viewer.stop()
        os.killpg(sleepers.pid, 9)
        sleepers.wait()

    print('%d processes on the machine, %d of them the bench\'s; %d cores; load %s; %.0f s per page after %.0f s settling'
          % (total, opts.processes, os.cpu_count(), open('/proc/loadavg').read().split()[0], opts.seconds, opts.settle))
    if viewer.missing:
        print('no htop column: %s not installed' % ' and '.join(viewer.missing))

    def line(name, share, busiest, viewer_share):
        against = '' if viewer_share is None else '   htop -d 50 %5.2f %%  (%.2fx)' % (
            viewer_share, share / viewer_share if viewer_share > 0 else float('inf'))
        print('%-24s %6.2f %% of a core%s   (%s)' % (name, share, against, busiest))

    line(*bare_row)
    for title, rows in runs:
        if title:
            print('-- %s' % title)
        for row in rows:
            line(*row)
        others = [share for name, share, _, _ in rows if name != 'process']
        if others:
            print('highest page but Processes %.2f %%; median %.2f %%' % (max(others), statistics.median(others)))


if __name__ == '__main__':
    main()
