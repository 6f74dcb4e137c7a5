#!/usr/bin/env bash
# The figures of a clean are what the disk gives back: a DerivedData folder holding a 64 GiB
# sparse file, a 6 MiB file that also has a name in ~/Documents and 3 MiB of written data is
# offered, reported and recorded at about 3 MiB (within one block per file), and the file named
# in ~/Documents stays whole. A folder of ordinary files keeps its exact size.
set -u

# shellcheck source=tests/e2e/support.bash
. "${TIDORA_SOURCE_DIR:?TIDORA_SOURCE_DIR is not set}/tests/e2e/support.bash"
new_work
use_cli
own_home
fakes_first_on_path

python3 - "$cli" "$work" <<'PY'
import hashlib, os, sqlite3, subprocess, sys

from e2e_checks import check, failures, write

cli, work = sys.argv[1:3]
MiB = 1048576
BLOCK = 4096


def run(home, *args):
    env = dict(os.environ, HOME=home, TMPDIR=os.path.join(home, "tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return subprocess.run([cli, *args], env=env, capture_output=True, text=True)


def recorded(home):
    with sqlite3.connect(os.path.join(home, "Library/Application Support/Tidora/tidora.db")) as db:
        return db.execute("SELECT success, deleted_bytes FROM history").fetchall()


def derived(home):
    return os.path.join(home, "Library/Developer/Xcode/DerivedData")


# --- Sparse and hard-linked.
home = os.path.join(work, "sparse")
top = derived(home)
write(os.path.join(top, "App/Build/real.o"), os.urandom(3 * MiB))
with open(os.path.join(top, "App/Build/hole.bin"), "wb") as f:
    f.truncate(64 << 30)
shared = os.path.join(top, "App/Build/shared.bin")
write(shared, os.urandom(6 * MiB))
documents = os.path.join(home, "Documents/shared.bin")
os.makedirs(os.path.dirname(documents))
os.link(shared, documents)
with open(documents, "rb") as f:
    kept = hashlib.sha256(f.read()).hexdigest()

listing = run(home, "--xcode", "--scan").stdout
check("[*]        3 MB  cache.item.xcodeDerivedData []" in listing, f"offered as {listing!r}")
done = run(home, "--xcode")
check(done.returncode == 0 and "完成：成功 1 项，失败 0 项，已删除 3 MB" in done.stdout, f"clean reported {done.stdout!r}")
rows = recorded(home)
check(len(rows) == 1 and rows[0][0] == 1 and 3 * MiB <= rows[0][1] <= 3 * MiB + 3 * BLOCK, f"recorded {rows}")
check(not os.path.exists(top), "DerivedData is still there")
with open(documents, "rb") as f:
    check(hashlib.sha256(f.read()).hexdigest() == kept, "the file named in ~/Documents changed")

# --- Ordinary files keep their exact size.
home = os.path.join(work, "plain")
top = derived(home)
write(os.path.join(top, "App/Build/a.o"), os.urandom(1572864))
write(os.path.join(top, "App/Build/b.o"), os.urandom(12345))
write(os.path.join(top, "App/Index/c"), b"x")
done = run(home, "--xcode")
rows = recorded(home)
check(done.returncode == 0 and rows == [(1, 1572864 + 12345 + 1)], f"ordinary files recorded {rows}: {done.stdout!r}")

sys.exit(1 if failures else 0)
PY
[ $? -eq 0 ] || failures=$((failures + 1))
finish disk_figures
