"""The checks of docker_daemon.sh that read the inventory through tidora-ipc and compare it with
what the docker client itself says. Run as `python3 docker_daemon.py PHASE` with the daemon of
the script up (DOCKER_HOST set) and `docker` first on PATH; TIDORA_IPC and TIDORA_CLI name the
programs, TIDORA_TOOLS the folder they look for docker in, DOCKERD_PID the daemon. Ends with
status 1 when a check failed.

Phases: "before" (the lists, the figures, removals), "paused" (the daemon is stopped with
SIGSTOP meanwhile: the cache scans and a refused operation), "after" (once the window pruned).
"""
import json
import os
import re
import signal
import subprocess
import sys

from e2e_checks import IpcDriver, check, failures

work = os.environ["WORK"]


def docker(*args):
    return subprocess.run(["docker", *args], check=True, capture_output=True, text=True, timeout=60).stdout


def lines(text):
    return [line for line in text.split("\n") if line.strip()]


def decimal_size(text):
    """A size as docker prints it: decimal units (kB = 1000)."""
    m = re.fullmatch(r"\s*([0-9.]+)\s*([A-Za-z]*)\s*", text)
    if not m:
        raise ValueError(f"not a docker size: {text!r}")
    factor = {"": 1, "B": 1, "kB": 1e3, "KB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}[m.group(2)]
    return int(float(m.group(1)) * factor)


def writable(size_text):
    """A container's size field, "12kB (virtual 2MB)": its writable layer."""
    return decimal_size(size_text.split("(")[0])


class Session:
    def __init__(self):
        self.ipc = IpcDriver([os.environ["TIDORA_IPC"], "--tools", os.environ["TIDORA_TOOLS"]])

    def inventory(self):
        reply = self.ipc.call("docker_inventory")
        check("ok" in reply, f"docker_inventory: {reply}")
        return reply.get("ok") or {"snapshot_id": "", "value": None}

    def plan(self, envelope, action, keys):
        reply = self.ipc.call("prepare_operation", {"request": {
            "type": "docker", "snapshot_id": envelope["snapshot_id"], "action": action, "target_keys": keys}})
        check("ok" in reply, f"prepare {action}: {reply}")
        return reply.get("ok")

    def execute(self, plan):
        return self.ipc.call("execute_operation", {"operationId": plan["operation_id"] if plan else ""})

    def close(self):
        check(self.ipc.close() == 0, "tidora-ipc did not end cleanly")


def docker_images():
    """(12-character id, repository, tag) of every row of `docker images -a`."""
    return [(i.removeprefix("sha256:")[:12], r, t) for i, r, t in
            (row.split("|") for row in lines(docker("images", "-a", "--no-trunc", "--format",
                                                    "{{.ID}}|{{.Repository}}|{{.Tag}}")))]


def docker_truth():
    """What docker says: its lists, what it calls dangling and in use, and its disk usage."""
    df = json.loads(docker("system", "df", "-v", "--format", "{{json .}}"))
    summary = {row.split("|")[0]: row.split("|")[1:] for row in
               lines(docker("system", "df", "--format", "{{.Type}}|{{.Size}}|{{.Reclaimable}}"))}
    return {
        "images": [row.split("|") for row in
                   lines(docker("images", "-a", "--no-trunc", "--format", "{{.ID}}|{{.Repository}}|{{.Tag}}|{{.Size}}"))],
        "dangling": {i.removeprefix("sha256:")[:12] for i in
                     lines(docker("images", "-q", "--no-trunc", "--filter", "dangling=true"))},
        "containers": [row.split("|") for row in
                       lines(docker("ps", "-a", "--size", "--format", "{{.ID}}|{{.Names}}|{{.State}}|{{.Size}}"))],
        "volumes": lines(docker("volume", "ls", "--format", "{{.Name}}")),
        "volumes_in_use": set(lines(docker("volume", "ls", "-q", "--filter", "dangling=false"))),
        "unique": {i["ID"].removeprefix("sha256:")[:12]: decimal_size(i["UniqueSize"]) for i in df["Images"]},
        "build_cache": summary.get("Build Cache", ["0B", "0B"]),
    }


def compare_lists(value, truth, when):
    """Every list and figure of the inventory against docker's own."""
    images = [(i["id"], i["repository"], i["tag"], i["size_bytes"]) for i in value["images"]]
    want = [(i.removeprefix("sha256:")[:12], r, t, decimal_size(s)) for i, r, t, s in truth["images"]]
    check(images == want, f"{when}: images {images}, docker: {want}")
    dangling = {i["id"] for i in value["images"] if i["dangling"]}
    check(dangling == truth["dangling"], f"{when}: dangling {sorted(dangling)}, docker: {sorted(truth['dangling'])}")

    containers = [(c["id"], c["name"], c["running"], c["size_bytes"]) for c in value["containers"]]
    want = [(i[:12], n, s == "running", writable(z)) for i, n, s, z in truth["containers"]]
    check(containers == want, f"{when}: containers {containers}, docker: {want}")

    volumes = [(v["name"], v["in_use"]) for v in value["volumes"]]
    want = [(name, name in truth["volumes_in_use"]) for name in truth["volumes"]]
    check(volumes == want, f"{when}: volumes (name, in use) {volumes}, docker: {want}")

    total, reclaimable = truth["build_cache"]
    builder = (decimal_size(total), writable(reclaimable))
    check((value["builder"]["total_bytes"], value["builder"]["reclaimable_bytes"]) == builder,
          f"{when}: build cache {value['builder']}, docker: {builder}")
    # Each dangling image frees the layers no other image holds; each stopped container its layer.
    expected = builder[1] + sum(truth["unique"].get(i, 0) for i in dangling) + \
        sum(c[3] for c in containers if not c[2])
    check(value["reclaimable_bytes"] == expected,
          f"{when}: reclaimable {value['reclaimable_bytes']}, from docker's figures {expected}")
    return expected


def image_row(value, name):
    rows = [i for i in value["images"] if f"{i['repository']}:{i['tag']}" == name]
    check(len(rows) == 1, f"no single image row {name}")
    return rows[0] if rows else {"selection_key": "", "id": ""}


def phase_before():
    s = Session()
    truth = docker_truth()
    # The fixture holds what the checks are about.
    check(len(truth["dangling"]) == 2, f"the fixture has {len(truth['dangling'])} dangling images, expected 2")
    untagged = [i for i in truth["images"] if i[1] == "<none>"]
    check(len(untagged) > len(truth["dangling"]), "the fixture has no intermediate image")
    check({"project_postgres_data"} < truth["volumes_in_use"] and len(truth["volumes_in_use"]) == 3,
          f"the volumes in use: {truth['volumes_in_use']}")
    check(truth["build_cache"][0] != "0B", "the fixture has no build cache")

    envelope = s.inventory()
    value = envelope["value"]
    reclaimable = compare_lists(value, truth, "the inventory")
    check(reclaimable > 0, "nothing reclaimable in the fixture")

    # The prune is offered with what docker can free (the build cache aside, which is no item).
    plan = s.plan(envelope, "prune", [])
    releasable = sum(1 for i in value["images"] if i["dangling"]) + \
        sum(1 for c in value["containers"] if not c["running"]) + sum(1 for v in value["volumes"] if not v["in_use"])
    check(plan and (plan["item_count"], plan["estimated_bytes"]) ==
          (releasable, value["reclaimable_bytes"] - value["builder"]["reclaimable_bytes"]),
          f"prune plan {plan}, releasable {releasable}")

    # Three removals planned from this one reading, each re-checked when it runs.
    app = image_row(value, "myapp:v1")
    extra = image_row(value, "tidora-base:extra")
    dangling = [i for i in value["images"] if i["dangling"]]
    gone = min(dangling, key=lambda i: i["id"]) if dangling else {"selection_key": "", "id": ""}
    plans = [s.plan(envelope, "remove_image", [row["selection_key"]]) for row in (app, extra, gone)]

    # The only tag of the image a running container uses: docker refuses, the tag stays.
    result = s.execute(plans[0])
    outcome = result.get("ok", {}).get("value", {})
    check(outcome.get("succeeded") == [] and [f[0] for f in outcome.get("failed", [])] == ["myapp:v1"],
          f"removing the image a running container uses: {result}")
    after = docker_images()
    check((app["id"], "myapp", "v1") in after, "myapp:v1 lost its tag")
    check(len(after) == len(truth["images"]), f"images after the refused removal: {after}")

    # One of two tags: only that tag goes.
    result = s.execute(plans[1])
    check(result.get("ok", {}).get("value", {}).get("succeeded") == ["tidora-base:extra"], f"removing a second tag: {result}")
    after = docker_images()
    tags = {(r, t): i for i, r, t in after}
    check(("tidora-base", "extra") not in tags and tags.get(("tidora-base", "1")) == extra["id"],
          f"after removing tidora-base:extra docker holds {sorted(tags)}")

    # A dangling image goes by its id.
    result = s.execute(plans[2])
    check(result.get("ok", {}).get("value", {}).get("succeeded") == ["<none>:<none>"], f"removing a dangling image: {result}")
    check(gone["id"] not in {i for i, _, _ in docker_images()}, f"the dangling image {gone['id']} is still there")
    value = s.inventory()["value"]
    compare_lists(value, docker_truth(), "the inventory after the removals")
    # What the panel will offer to prune; the window prunes.
    with open(os.path.join(work, "reclaimable"), "w") as f:
        f.write(str(value["reclaimable_bytes"]))
    s.close()


def run_cli(*args):
    return subprocess.Popen([os.environ["TIDORA_CLI"], *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, encoding="utf-8")


def finished(proc, what):
    """Its output once it ended; a scan that has not ended after two minutes hangs."""
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        check(False, f"{what} had not ended after two minutes with the daemon paused")
        return "", ""
    check(proc.returncode == 0, f"{what} ended with status {proc.returncode}: {err}")
    return out, err


def in_flight(s, calls):
    """The replies of calls sent all at once (tidora-ipc answers each line that has an id
    whenever it is done), in the order of `calls`."""
    for n, (cmd, args) in enumerate(calls):
        s.ipc.proc.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}) + "\n")
    s.ipc.proc.stdin.flush()
    replies = {}
    while len(replies) < len(calls):
        line = s.ipc.proc.stdout.readline()
        if not line:
            raise SystemExit("tidora-ipc ended before its replies")
        reply = json.loads(line)
        if "event" not in reply:
            replies[reply.pop("id")] = reply
    return [replies[n] for n in range(len(calls))]


def phase_paused():
    s = Session()
    envelope = s.inventory()
    stopped = [c for c in envelope["value"]["containers"] if not c["running"]]
    check(len(stopped) > 0, "no stopped container to plan a removal of")
    plan = s.plan(envelope, "remove_container", [stopped[0]["selection_key"]] if stopped else [])
    dockerd = int(os.environ["DOCKERD_PID"])

    def hung(*_):
        raise SystemExit("FAIL: tidora-ipc had not answered after two minutes with the daemon paused")
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(120)
    os.kill(dockerd, signal.SIGSTOP)
    try:
        docker_scan = run_cli("--docker", "--scan")
        full_scan = run_cli("--scan")
        # The operation asked meanwhile is refused, and its row says why; the panel's reading
        # fails the same way. Both calls are in flight at once, as the page may have them.
        replies = in_flight(s, [("execute_operation", {"operationId": plan["operation_id"] if plan else ""}),
                                ("docker_inventory", {})])
        check(replies[0].get("reject_error", {}).get("code") == "docker_not_answering",
              f"a removal with the daemon paused: {replies[0]}")
        check(replies[1].get("reject_error", {}).get("code") == "docker_not_answering",
              f"the inventory with the daemon paused: {replies[1]}")
        rows = s.ipc.call("get_history", {"limit": 1}).get("ok") or [{}]
        check((rows[0].get("operation"), rows[0].get("success")) == ("docker", False) and
              "Docker 未响应：20 秒内没有应答" in rows[0].get("detail", ""), f"the history row of the refused removal: {rows[0]}")
        told = "[tidora] Docker 未响应：20 秒内没有应答，请检查 Docker 后重试（本次扫描不含 Docker 项）\n"
        out, err = finished(docker_scan, "tidora-cli --docker --scan")
        check(err == told, f"tidora-cli --docker --scan said on stderr: {err!r}")
        check(out.endswith("没有匹配的可清理项。\n"), f"tidora-cli --docker --scan printed: {out}")
        out, err = finished(full_scan, "tidora-cli --scan")
        check(err == told, f"tidora-cli --scan said on stderr: {err!r}")
        check("cache.item.xcodeDerivedData" in out and "当前为仅扫描模式。" in out,
              f"tidora-cli --scan lost the rest of the scan: {out}")
    finally:
        signal.alarm(0)
        os.kill(dockerd, signal.SIGCONT)
    s.close()


def phase_after():
    s = Session()
    value = s.inventory()["value"]
    compare_lists(value, docker_truth(), "the inventory after the prune")
    s.close()


if __name__ == "__main__":
    {"before": phase_before, "paused": phase_paused, "after": phase_after}[sys.argv[1]]()
    sys.exit(1 if failures else 0)
