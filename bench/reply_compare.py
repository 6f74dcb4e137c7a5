#!/usr/bin/env python3
"""Whether two builds answer the process commands alike for the same processes.

Run by bench/reply_compare.sh as the first process of a pid, mount and network namespace of its
own, so the set of processes that both builds see holds still: sleepers, sleepers inside an
application bundle, and processes that listen on TCP ports (one of them inside a bundle, one
sharing its socket with a child). It runs each build's tidora-ipc in turn, --rounds times, on
the same calls (list_all_processes, list_applications, scan_all, check_app_running) and
compares the replies, leaving out what must differ between two calls: snapshot ids, expiry
times, selection keys, CPU figures, uptimes and the rows of the tidora-ipc process itself. It
prints how many replies it compared and every difference, and exits 1 when there is one.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time

CALLS = [
    {'cmd': 'list_all_processes'},
    {'cmd': 'list_applications'},
    {'cmd': 'scan_all'},
    {'cmd': 'check_app_running', 'args': {'bundlePath': None}},
]
# Figures that move between two calls whatever the build.
VOLATILE = {'snapshot_id', 'expires_at_ms', 'selection_key', 'cpu_percent', 'uptime_secs', 'scanned_at_ms', 'health'}


def listener(port_file, share_with_child):
    """A process that listens on a port of its own (and, when asked, hands the socket to a
    child that holds it too), then sleeps."""
    code = ('import os, socket, sys, time\n'
            's = socket.socket(socket.AF_INET6 if %r else socket.AF_INET)\n'
            's.bind(("", 0)); s.listen(1)\n'
            'open(sys.argv[1], "w").write(str(s.getsockname()[1]))\n'
            'if %r:\n'
            '    os.set_inheritable(s.fileno(), True)\n'
            '    os.spawnv(os.P_NOWAIT, "/bin/sleep", ["sleep", "3600"])\n'
            'time.sleep(3600)\n') % (share_with_child, share_with_child)
    return code


def start_processes(work):
    # The lists leave out low pids (below 50, and the scan below 100): start past them. A child
    # that has ended is no longer in /proc, so the pids handed out are read off the children.
    while True:
        child = subprocess.Popen(['/bin/true'])
        child.wait()
        if child.pid >= 150:
            break
    bundle = os.path.join(work, 'Apps', 'Frozen.app', 'Contents', 'MacOS')
    os.makedirs(bundle)
    shutil.copy('/bin/sleep', os.path.join(bundle, 'frozen'))
    shutil.copy('/bin/sleep', os.path.join(bundle, 'frozen helper'))
    python = os.path.join(bundle, 'python3')
    shutil.copy(sys.executable, python)
    procs = []
    for _ in range(20):
        procs.append(subprocess.Popen(['/bin/sleep', '3600']))
    procs.append(subprocess.Popen([os.path.join(bundle, 'frozen'), '3600']))
    procs.append(subprocess.Popen([os.path.join(bundle, 'frozen helper'), '3600']))
    env = dict(os.environ, PYTHONHOME=sys.prefix)
    for n, (program, shared) in enumerate(((sys.executable, False), (sys.executable, True), (python, False))):
        port_file = os.path.join(work, 'port-%d' % n)
        procs.append(subprocess.Popen([program, '-c', listener(port_file, shared), port_file], env=env))
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
    time.sleep(1)
    return procs, os.path.dirname(os.path.dirname(bundle))


def scrub(value, ipc_pids):
    """The reply without what must differ between two calls."""
    if isinstance(value, dict):
        if value.get('pid') in ipc_pids:
            return None
        out = {}
        for key, item in value.items():
            if key in VOLATILE:
                continue
            if key == 'all_pids':
                item = [pid for pid in item if pid not in ipc_pids]
            out[key] = scrub(item, ipc_pids)
        return out
    if isinstance(value, list):
        items = [scrub(item, ipc_pids) for item in value]
        return [item for item in items if item is not None]
    return value


def run_ipc(ipc, calls, home):
    env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, 'tmp'), XDG_RUNTIME_DIR=os.path.join(home, 'run'))
    for name in ('XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_DIRS'):
        env.pop(name, None)
    proc = subprocess.Popen([ipc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    out, _ = proc.communicate(''.join(json.dumps(call) + '\n' for call in calls), timeout=300)
    replies = [json.loads(line) for line in out.splitlines() if line.strip()]
    return proc.pid, [reply for reply in replies if 'event' not in reply]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--old', required=True)
    parser.add_argument('--new', required=True)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--work', required=True)
    opts = parser.parse_args()

    procs, bundle = start_processes(opts.work)
    calls = [dict(call, args={'bundlePath': bundle}) if call['cmd'] == 'check_app_running' else call for call in CALLS]
    compared, differences = 0, []
    try:
        for round_ in range(opts.rounds):
            answers = {}
            for name, ipc in (('old', opts.old), ('new', opts.new)):
                home = os.path.join(opts.work, 'home-%s-%d' % (name, round_))
                for sub in ('tmp', 'run'):
                    os.makedirs(os.path.join(home, sub))
                pid, replies = run_ipc(ipc, calls, home)
                answers[name] = [scrub(reply, {pid}) for reply in replies]
            for call, old, new in zip(calls, answers['old'], answers['new']):
                compared += 1
                if old != new:
                    differences.append((round_, call['cmd'], old, new))
    finally:
        for proc in procs:
            proc.kill()
    processes, apps = (answers['new'][i].get('ok', {}).get('value', []) for i in (0, 1))
    print('%d processes in the namespace; %d replies compared; the last lists: %d processes (%d with ports), '
          '%d applications (%d with ports); %d differ'
          % (len([p for p in os.listdir('/proc') if p.isdigit()]), compared, len(processes),
             len([row for row in processes if row['ports']]), len(apps), len([app for app in apps if app['ports']]),
             len(differences)))
    for round_, cmd, old, new in differences:
        print('round %d, %s:\n  old %s\n  new %s' % (round_, cmd, json.dumps(old, sort_keys=True)[:2000],
                                                      json.dumps(new, sort_keys=True)[:2000]))
    sys.exit(1 if differences else 0)


if __name__ == '__main__':
    main()
