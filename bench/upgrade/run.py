#!/usr/bin/env python3
"""What a user waits for in an upgrade: the staged launcher upgrading a user's copy one build older
(start-up, window on Xvfb, stop of the client, backup by rename, copy, flush, INFO last, client start,
freeing of the old copy, exit), against the same work done by plain tools, in alternating runs.

For the launcher two figures: time to client (from the launcher's start to the moment the client's
start script runs, which the script records) and the whole run (to the launcher's exit). References,
each timed from start to exit:
  floor          bench-flush-once-floor: write every file, one syncfs, INFO last (into a fresh folder)
  floor+rm       the floor, then rm -rf of an old copy of the same package
  rsync          rsync -r --fsync (one flush per file)
  cp+sync        cp -r, then sync
  cp-reflink     cp -r --reflink=always, then sync (FS=btrfs or FS=xfs only)
Every run starts after its own preparation and sync; the commands take turns, in an order that
rotates from round to round, so that the load of a shared machine weighs on all alike. Medians.

Usage: bench/upgrade/run.py BUILD_DIR WORK_DIR
Environment:
  SIZES    "FILES:MIB ..." (default "300:220 3000:220 30000:60")
  ROUNDS   alternating rounds (default 5)
  FS       host (default) | ext4 | xfs | btrfs: work on a loop-mounted image of that file system
  DIRTY    MiB of another program's unflushed writes made on the same file system before each run
           (default 0)
  USERS    N > 1: N users upgrade at once (each its own HOME), against N floors at once; prints the
           median and the last time to client against the median and last floor
  REFS     the references to run (default all of them: "floor floor+rm rsync cp+sync cp-reflink")
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

build = os.path.realpath(sys.argv[1])
work = os.path.realpath(sys.argv[2])
here = os.path.dirname(os.path.realpath(__file__))
stage = os.path.join(build, "stage")
floor_bin = os.path.join(build, "bench/install/bench-flush-once-floor")
sizes = [tuple(int(x) for x in s.split(":")) for s in os.environ.get("SIZES", "300:220 3000:220 30000:60").split()]
rounds = int(os.environ.get("ROUNDS", "5"))
fs = os.environ.get("FS", "host")
dirty_mib = int(os.environ.get("DIRTY", "0"))
users = int(os.environ.get("USERS", "1"))

# The start script of the benchmark's client: records when it runs, then starts the sample client.
START_SCRIPT = """#!/bin/bash
echo "$EPOCHREALTIME" > "$HOME/client-started"
exec "${0%/*}/start-stop.sample" "$@"
"""


def sh(command):
    subprocess.run(command, shell=True, check=True)


def mount_image():
    if fs == "host":
        return work
    image = os.path.join(work, fs + ".img")
    mnt = os.path.join(work, "mnt-" + fs)
    os.makedirs(mnt, exist_ok=True)
    subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
    sh("truncate -s 0 '%s' && truncate -s 8G '%s'" % (image, image))
    force = "-F" if fs == "ext4" else "-f"
    options = "-m reflink=1" if fs == "xfs" else ""
    sh("mkfs.%s -q %s %s '%s'" % (fs, force, options, image))
    sh("mount -o loop '%s' '%s'" % (image, mnt))
    return mnt


def make_package(base, files, mib):
    """A system installation (the staged launcher) whose package is the sample client plus generated
    data, build 121, and an old copy of it, build 120."""
    root = os.path.join(base, "root")
    package = os.path.join(root, "package/nimbarro")
    if os.path.isdir(package):
        return root, package
    os.makedirs(os.path.join(root, "package"))
    for part in ("bin", "lib", "images", "log"):
        shutil.copytree(os.path.join(stage, part), os.path.join(root, part), symlinks=True)
    shutil.copytree(os.path.join(stage, "package/nimbarro"), package, symlinks=True)
    sh("python3 '%s' '%s/data' %d %d" % (os.path.join(here, "../extract/make_package.py"), package, files, mib))
    os.rename(os.path.join(package, "package/start-stop"), os.path.join(package, "package/start-stop.sample"))
    with open(os.path.join(package, "package/start-stop"), "w") as f:
        f.write(START_SCRIPT)
    os.chmod(os.path.join(package, "package/start-stop"), 0o755)
    for info in (os.path.join(package, "INFO"), os.path.join(root, "INFO")):
        with open(info, "w") as f:
            f.write("[Version]\nbuild_version=121\n")
    shutil.copytree(package, os.path.join(base, "old"), symlinks=True)
    with open(os.path.join(base, "old/INFO"), "w") as f:
        f.write("[Version]\nbuild_version=120\n")
    return root, package


def start_xvfb():
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-dpi", "96",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    display = os.read(read, 64).decode().split()[0]
    os.close(read)
    return proc, ":" + display


def stop_clients(home):
    script = os.path.join(home, ".Tarnwell/Tarnwell.app/package/start-stop.sample")
    if os.path.exists(script):
        subprocess.run([script, "stop"], env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL)


def fresh_home(base, home):
    stop_clients(home)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, ".Tarnwell"))
    sh("cp -r '%s/old' '%s/.Tarnwell/Tarnwell.app'" % (base, home))


def make_dirty(base):
    path = os.path.join(base, "dirty")
    if os.path.exists(path):
        os.remove(path)
    if dirty_mib:
        sh("sync; dd if=/dev/zero of='%s' bs=1M count=%d status=none" % (path, dirty_mib))
    else:
        sh("sync")


def launcher_env(home, display):
    runtime = home + "-runtime"
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {"PATH": os.environ["PATH"], "DISPLAY": display, "HOME": home, "XDG_RUNTIME_DIR": runtime,
            "LANG": "en_US.UTF-8"}


def run_launchers(root, base, homes, display):
    """Starts one launcher per HOME at once; returns [(time to client, whole run)]."""
    for home in homes:
        fresh_home(base, home)
    make_dirty(base)
    start = time.time()
    procs = [subprocess.Popen([os.path.join(root, "bin/tarnwell-launcher")], env=launcher_env(h, display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for h in homes]
    ends = []
    for proc in procs:
        proc.wait()
        ends.append(time.time())
    results = []
    for home, end in zip(homes, ends):
        with open(os.path.join(home, "client-started")) as f:
            client = float(f.read().strip())
        with open(os.path.join(home, ".Tarnwell/Tarnwell.app/INFO")) as f:
            assert "121" in f.read(), "the launcher did not upgrade"
        results.append((client - start, end - start))
    return results


def run_commands(commands, prepare):
    """Runs the shell commands at once after prepare; returns the time of each to its exit."""
    prepare()
    start = time.time()
    procs = [subprocess.Popen(c, shell=True) for c in commands]
    ends = []
    for proc in procs:
        if proc.wait() != 0:
            raise SystemExit("failed: " + str(proc.args))
        ends.append(time.time())
    return [end - start for end in ends]


def references(base, root, package):
    out = [os.path.join(base, "out%d" % i) for i in range(users)]
    app = os.path.join(base, "home0/.Tarnwell/Tarnwell.app")

    def fresh():
        for o in out:
            shutil.rmtree(o, ignore_errors=True)
        make_dirty(base)

    def with_old():
        fresh_home(base, os.path.join(base, "home0"))
        fresh()

    refs = {
        "floor": ([("'%s' '%s' '%s'" % (floor_bin, package, o)) for o in out], fresh),
        "rsync": ([("rsync -r --fsync '%s/' '%s/'" % (package, o)) for o in out], fresh),
        "cp+sync": ([("cp -r '%s' '%s' && sync" % (package, o)) for o in out], fresh),
    }
    if users == 1:
        refs["floor+rm"] = (["'%s' '%s' '%s' && rm -rf '%s'" % (floor_bin, package, out[0], app)], with_old)
    if fs in ("btrfs", "xfs"):
        refs["cp-reflink"] = ([("cp -r --reflink=always '%s' '%s' && sync" % (package, o)) for o in out], fresh)
    wanted = os.environ.get("REFS", "").split()
    return {name: ref for name, ref in refs.items() if not wanted or name in wanted or name == "floor"}


def main():
    top = mount_image()
    xvfb, display = start_xvfb()
    try:
        for files, mib in sizes:
            base = os.path.join(top, "n%d-%d" % (files, mib))
            os.makedirs(base, exist_ok=True)
            root, package = make_package(base, files, mib)
            homes = [os.path.join(base, "home%d" % i) for i in range(users)]
            refs = references(base, root, package)
            names = ["launcher"] + list(refs)
            times = {name: [] for name in names}
            client = []
            for r in range(rounds):
                order = names[r % len(names):] + names[:r % len(names)]
                for name in order:
                    if name == "launcher":
                        results = run_launchers(root, base, homes, display)
                        client.append(sorted(c for c, _ in results))
                        times[name].append(sorted(w for _, w in results))
                    else:
                        times[name].append(sorted(run_commands(*refs[name])))
            for home in homes:
                stop_clients(home)
            load = open("/proc/loadavg").read().split()[:3]
            print("== %s, %d files, %d MiB, dirty %d MiB, %d user(s), %d rounds, load %s" % (
                fs, files, mib, dirty_mib, users, rounds, " ".join(load)))

            def med(runs, pick):
                return statistics.median(pick(run) for run in runs)

            for label, pick in (("median", lambda run: statistics.median(run)), ("last", lambda run: run[-1])):
                if users == 1 and label == "last":
                    continue
                c = med(client, pick)
                w = med(times["launcher"], pick)
                print("  %-6s launcher: to client %.3f s, whole run %.3f s" % (label, c, w))
                for name in refs:
                    ref = med(times[name], pick)
                    print("  %-6s %-10s %.3f s   to client / it %.2fx   whole / it %.2fx" % (
                        label, name, ref, c / ref, w / ref))
            # Pairwise: each round's time to client against the floor of the same round.
            ratios = [statistics.median(c) / statistics.median(f) for c, f in zip(client, times["floor"])]
            print("  per round, to client / floor: " + " ".join("%.2f" % x for x in ratios))
    finally:
        xvfb.kill()
        if fs != "host":
            subprocess.run(["umount", top])


main()
