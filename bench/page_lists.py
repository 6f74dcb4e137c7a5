#!/usr/bin/env python3
"""What long lists cost in the real window, against the same action on a short list.

Run by bench/page_lists.sh inside a virtual display and a session bus of its own. It starts
--processes copies of sleep (named tidora-bulk, and 50 of them tidora-ref) in a process
namespace of their own where it may, then runs the desktop program (the test driver, which
starts exactly as Tidora does) once per run with a home holding --caches old node_modules folders and
once with a tenth of them, alternately. In each run it times, from the click to the second
animation frame after it (the frame that shows the change has been painted):
  sort         a click on the Processes page's Name column, with an empty search (every
               process) and with the search "tidora-ref" (50 rows: the reference);
  show         the Processes page shown again from the Cache page, with and without that search;
  filter       the Cache page's filter switched from "Safe to Clean" (empty) to "Check First",
               in the home with --caches old node_modules folders and in the home with a tenth
               of them (the reference); and once more to the moment the page has redrawn and
               laid the change out, without waiting for a frame (the page's own work, which the
               frame clock hides below about two frames).
It prints the medians in milliseconds and the medians of the ratios. It measures, never judges.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FRAME = 'const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));'


class Program:
    def __init__(self, driver, home, log):
        env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, 'tmp'), XDG_RUNTIME_DIR=os.path.join(home, 'run'),
                   GDK_BACKEND='x11', LANGUAGE='en', LANG='C.UTF-8', LC_ALL='C.UTF-8', NO_AT_BRIDGE='1')
        for name in ('XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME'):
            env.pop(name, None)
        tools = os.path.join(home, 'tools')
        self.proc = subprocess.Popen([driver, '--tools', tools], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=log, env=env, text=True)
        ready = json.loads(self.proc.stdout.readline() or '{}')
        if not ready.get('ready'):
            raise SystemExit('the program did not start')
        self.wait('return !!document.querySelector(".app[data-frame-ready]")')

    def ask(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise SystemExit('the program ended')
        return json.loads(answer)

    def js(self, body, *args):
        answer = self.ask('js const args = %s; %s %s' % (json.dumps(list(args)), FRAME, ' '.join(body.split('\n'))))
        if not answer.get('ok'):
            raise SystemExit('page script failed: %s' % answer.get('error'))
        return answer['value']

    def wait(self, body, *args, seconds=120):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.js(body, *args) is True:
                return
            time.sleep(0.1)
        state = self.js('const page = document.querySelector(".page-host:not([hidden]), [data-page-host]:not([hidden])");'
                        'return page ? page.textContent.slice(0, 300) : null;')
        raise SystemExit('gave up waiting for: %s\nthe page shows: %s' % (body, state))

    def timed_click(self, selector):
        """Milliseconds from a click on `selector` to the second frame after it."""
        return self.js('await frame(); const el = document.querySelector(args[0]);'
                       'if (!el) throw new Error("no " + args[0]);'
                       'const t0 = performance.now(); el.click(); await frame(); return performance.now() - t0;', selector)

    def timed_work(self, selector):
        """Milliseconds from a click on `selector` until the page has redrawn its components and
        laid the change out, without waiting for a frame: the page's own work, free of the frame
        clock that bounds timed_click from below."""
        return self.js('await frame(); const el = document.querySelector(args[0]);'
                       'if (!el) throw new Error("no " + args[0]);'
                       'const t0 = performance.now(); el.click();'
                       'for (let i = 0; i < 4; i++) await Promise.resolve();'
                       'document.body.getBoundingClientRect(); return performance.now() - t0;', selector)

    def show(self, page):
        self.js('document.querySelector(`.nav-item[data-page="${args[0]}"]`).click(); return true;', page)
        self.wait('const host = document.querySelector(`[data-page-host="${args[0]}"]`);'
                  'return !!host && !host.hidden;', page)

    def search(self, text):
        self.js('const box = document.querySelector(".page-process .proc-search input");'
                'box.value = args[0]; box.dispatchEvent(new Event("input", {bubbles: true})); await frame(); return true;', text)

    def stop(self):
        try:
            self.proc.stdin.write('exit\n')
            self.proc.stdin.flush()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def make_home(root, caches):
    os.makedirs(os.path.join(root, 'tmp'), mode=0o700)
    os.makedirs(os.path.join(root, 'run'), mode=0o700)
    os.makedirs(os.path.join(root, 'tools'))
    # Docker's daemon is down: its stages stop at their probe, and no installed client runs.
    with open(os.path.join(root, 'tools', 'docker'), 'w') as f:
        f.write('#!/bin/sh\nexit 1\n')
    os.chmod(os.path.join(root, 'tools', 'docker'), 0o755)
    # Old node_modules folders in projects: one "check first" item each, as many as there are.
    # Allocated, not written (and not sparse, which would count as nothing); last used a year ago.
    old = time.time() - 365 * 86400
    for n in range(caches):
        folder = os.path.join(root, 'Projects', 'project-%04d' % n, 'node_modules')
        os.makedirs(folder)
        with open(os.path.join(folder, 'bundle.js'), 'wb') as f:
            os.posix_fallocate(f.fileno(), 0, (21 << 20) + 4096 * (n % 7))
        os.utime(folder, (old, old))


def start_processes(work, count):
    """`count` sleepers, ended with the bench: in a process namespace of their own where the
    machine allows one (its first process ends them all), else as a process group."""
    programs = os.path.join(work, 'programs')
    os.makedirs(programs)
    sleep = shutil.which('sleep')
    for name in ('tidora-ref', 'tidora-bulk'):
        shutil.copy(sleep, os.path.join(programs, name))
    script = ('for i in $(seq 1 %d); do "$1/tidora-ref" 3600 & done; '
              'for i in $(seq 1 %d); do "$1/tidora-bulk" 3600 & done; wait') % (50, max(count - 50, 0))
    for prefix in (['unshare', '--fork', '--pid', '--kill-child'],
                   ['unshare', '--user', '--map-root-user', '--fork', '--pid', '--kill-child'], []):
        proc = subprocess.Popen(prefix + ['sh', '-c', script, 'sleepers', programs], start_new_session=True,
                                stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        if proc.poll() is None:
            return proc
    raise SystemExit('could not start the sleepers')


def count_named(name):
    n = 0
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open('/proc/%s/comm' % pid) as f:
                n += f.read().strip() == name
        except OSError:
            pass
    return n


def processes_up(count):
    """Waits, up to a minute, until the sleepers of start_processes(_, count) run, and returns
    how many processes the machine has then."""
    deadline = time.monotonic() + 60
    while count_named('tidora-bulk') < count - 50 and time.monotonic() < deadline:
        time.sleep(0.2)
    return len([p for p in os.listdir('/proc') if p.isdigit()])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--driver', required=True)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--processes', type=int, default=500)
    parser.add_argument('--caches', type=int, default=320)
    parser.add_argument('--work', required=True)
    opts = parser.parse_args()

    sleepers = start_processes(opts.work, opts.processes)
    figures = {key: [] for key in ('sort', 'sort_ref', 'show', 'show_ref', 'filter', 'filter_ref', 'filter_work',
                                   'filter_work_ref')}
    log = open(os.path.join(opts.work, 'program.log'), 'a')
    try:
        total = processes_up(opts.processes)
        homes = {}
        for kind, caches in (('many', opts.caches), ('few', max(opts.caches // 10, 1))):
            homes[kind] = os.path.join(opts.work, 'home-' + kind)
            make_home(homes[kind], caches)
        order = ['many', 'few']
        for run in range(opts.runs + 1):
            for kind in (order if run % 2 == 0 else order[::-1]):
                program = Program(opts.driver, homes[kind], log)
                try:
                    program.show('cache')
                    # The page scans once when the program starts.
                    program.wait('return document.querySelectorAll(".page-cache .cache-item").length > 0 && '
                                 '!document.querySelector(".page-cache .cache-rescan").disabled;')
                    program.timed_click('.page-cache .cache-filter-btn[data-filter="safe"]')
                    ms = program.timed_click('.page-cache .cache-filter-btn[data-filter="check"]')
                    program.timed_click('.page-cache .cache-filter-btn[data-filter="safe"]')
                    work = program.timed_work('.page-cache .cache-filter-btn[data-filter="check"]')
                    if run > 0:
                        figures['filter' if kind == 'many' else 'filter_ref'].append(ms)
                        figures['filter_work' if kind == 'many' else 'filter_work_ref'].append(work)
                    if kind == 'many':
                        program.show('process')
                        program.wait('return document.querySelectorAll(".page-process .proc-row").length > 0;')
                        for search, suffix in (('', ''), ('tidora-ref', '_ref')):
                            program.search(search)
                            program.wait('return document.querySelectorAll(".page-process .proc-row").length > 0;')
                            program.timed_click('.page-process .proc-sort[data-sort="name"]')
                            sort_ms = program.timed_click('.page-process .proc-sort[data-sort="name"]')
                            program.show('cache')
                            show_ms = program.timed_click('.nav-item[data-page="process"]')
                            if run > 0:
                                figures['sort' + suffix].append(sort_ms)
                                figures['show' + suffix].append(show_ms)
                finally:
                    program.stop()
    finally:
        os.killpg(sleepers.pid, 9)
        sleepers.wait()

    med = {key: statistics.median(values) for key, values in figures.items()}
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(figures[a], figures[b]))
    print('%d runs (after one not counted); %d processes on the machine, %d of them the bench\'s; %d cores; load %s'
          % (opts.runs, total, opts.processes, os.cpu_count(), open('/proc/loadavg').read().split()[0]))
    print('sort by name      %6.1f ms every process   %6.1f ms 50 rows (reference)   ratio %.2f'
          % (med['sort'], med['sort_ref'], ratio('sort', 'sort_ref')))
    print('Processes shown   %6.1f ms every process   %6.1f ms 50 rows (reference)   ratio %.2f'
          % (med['show'], med['show_ref'], ratio('show', 'show_ref')))
    print('Cache filter      %6.1f ms %d items       %6.1f ms %d items (reference)   ratio %.2f'
          % (med['filter'], opts.caches, med['filter_ref'], max(opts.caches // 10, 1), ratio('filter', 'filter_ref')))
    print('  its own work    %6.1f ms %d items       %6.1f ms %d items (reference)   ratio %.2f   (click to laid out, no frame)'
          % (med['filter_work'], opts.caches, med['filter_work_ref'], max(opts.caches // 10, 1),
             ratio('filter_work', 'filter_work_ref')))


if __name__ == '__main__':
    main()
