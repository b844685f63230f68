#!/usr/bin/env bash
# Runs as root inside a throwaway Debian root (see debian-root.sh): installs the package with apt
# from its Depends alone, runs the launcher for throwaway users as a login would, upgrades the
# package and runs it again, then removes and purges it and looks for leftovers.
# Then, in a running session, the next package reaches the user through the systemd user unit.
# Last, the upgrade from the predecessor that kept the level file in the installation.
# Usage: in-root-checks.sh PACKAGE.deb UPGRADE.deb PREDECESSOR.deb NEXT_UPGRADE.deb
set -euo pipefail
deb=$1
upgrade_deb=$2
old_deb=$3
newer_deb=$4
system=/opt/Veltrix/Tarnwell
conf=/etc/opt/Veltrix/Tarnwell/launcher.debug
unit=tarnwell-launcher-upgrade.path
apt_opts=(-y -q --no-install-recommends -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() {
    echo "== $*"
}

xvfb_pid=""
homes=()
clients=()
manager_cgroup=""
# The namespace shares the host's processes: whatever the checks started is ended by its pid.
cleanup() {
    stop_user_manager || true
    for home in "${homes[@]}"; do
        stop_client "$home" || true
    done
    for pid in "${clients[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# --- helpers ------------------------------------------------------------------------------------

alive() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The pid of the client UI that runs for HOME $1, waiting up to 10 s for it to write its pid file.
client_pid() {
    local pid
    for _ in $(seq 100); do
        pid=$(sed -n 's/^pid=//p' "$1/.Tarnwell/ui.pid" 2>/dev/null || true)
        if [ -n "$pid" ] && alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ostrel-ui ]; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

stop_client() {
    local script="$1/.Tarnwell/Tarnwell.app/package/start-stop"
    [ -x "$script" ] || return 0
    as_user "$1" "$script" stop >/dev/null 2>&1
}

as_user() {
    local home=$1
    shift
    setpriv --reuid=tuser --regid=tuser --init-groups \
        env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 ${DISPLAY:+DISPLAY=$DISPLAY} \
        ${QT_QPA_PLATFORM:+QT_QPA_PLATFORM=$QT_QPA_PLATFORM} XDG_RUNTIME_DIR="$home/.runtime" "$@"
}

# Sets home to a new, empty home folder of the user; not run in a subshell, so that the list of
# homes to clean up keeps it.
new_home() {
    home=$(mktemp -d /home/tuser/home.XXXXXX)
    mkdir -m 700 "$home/.runtime"
    chown -R tuser:tuser "$home"
    homes+=("$home")
}

build_of() {
    sed -n 's/^build_version=//p' "$1"
}

# Runs the launcher for HOME $1 and checks its exit status and the plug-in line it prints.
launch() {
    local home=$1 rc=0
    as_user "$home" "$system/bin/tarnwell-launcher" >"$home/.out" 2>"$home/.err" || rc=$?
    [ "$rc" -eq 0 ] || fail "launcher exit status $rc: $(cat "$home/.err")"
    grep -q "^lib path = '" "$home/.out" || fail "launcher printed: $(cat "$home/.out")"
    ! grep -qi 'could not load the Qt platform plugin\|could not connect to display' "$home/.err" ||
        fail "launcher could not open its window: $(cat "$home/.err")"
}

# The last version comparison in the log of HOME $1, as "copy package": the build of the user's copy
# and that of the system package.
last_comparison() {
    sed -n 's/.*source version = \([0-9-]*\), target version = \([0-9-]*\).*/\1 \2/p' \
        "$1/.Tarnwell/log/launcher.log" | tail -n 1
}

expect_installed_copy() {
    local home=$1
    cmp -s "$system/INFO" "$home/.Tarnwell/Tarnwell.app/INFO" || fail "the copy in $home is not the package's"
    diff -r "$system/package/nimbarro" "$home/.Tarnwell/Tarnwell.app" >/dev/null ||
        fail "the copy in $home differs from the package folder"
}

purge_and_check() {
    local left
    apt-get purge -y -q tarnwell-launcher >/tmp/apt-purge.log 2>&1 ||
        { tail -n 30 /tmp/apt-purge.log; fail "apt-get purge failed"; }
    left=$(find /opt /etc /usr/lib/systemd /usr/share/applications /usr/share/icons /usr/share/metainfo \
        /usr/share/doc /usr/share/man \( -iname '*tarnwell*' -o -path '/etc/opt/Veltrix*' -o -path '/opt/Veltrix*' \) \
        -print 2>/dev/null || true)
    [ -z "$left" ] || fail "left after purge: $left"
    ! dpkg-query -W -f='${Status}\n' tarnwell-launcher 2>/dev/null | grep -q 'installed' || fail "still known to dpkg"
}

# Runs the command $2... every tenth of a second until it succeeds, at most $1 times.
wait_until() {
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The user's systemd manager runs in a cgroup of its own below the unified hierarchy (mounted by
# debian-root.sh), delegated to the user as logind would. The cgroup is the host's: it is removed
# again with everything in it.
start_user_manager() {
    local home=$1
    manager_cgroup=/sys/fs/cgroup/tarnwell-checks-$$
    mkdir "$manager_cgroup"
    chown -R tuser:tuser "$manager_cgroup"
    # Only a system booted with systemd has this folder; a user manager refuses to run without it.
    mkdir -p /run/systemd/system
    (
        echo "$BASHPID" >"$manager_cgroup/cgroup.procs"
        exec setpriv --reuid=tuser --regid=tuser --init-groups env -i PATH=/usr/bin:/bin HOME="$home" \
            LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/.runtime" /usr/lib/systemd/systemd --user
    ) >/tmp/user-manager.log 2>&1 &
    # Ended through its cgroup, not waited for: no word from the shell when it goes.
    disown
    wait_until 100 path_unit_active "$home" && return 0
    fail "the user manager did not start $unit: $(user_systemctl "$home" status "$unit" 2>&1; tail -n 20 /tmp/user-manager.log)"
}

stop_user_manager() {
    [ -n "$manager_cgroup" ] && [ -d "$manager_cgroup" ] || return 0
    echo 1 >"$manager_cgroup/cgroup.kill"
    wait_until 50 cgroup_empty "$manager_cgroup" || true
    find "$manager_cgroup" -depth -type d -exec rmdir {} \;
    rm -rf /run/systemd/system
    manager_cgroup=""
}

path_unit_active() {
    user_systemctl "$1" --quiet is-active "$unit" 2>/dev/null
}

cgroup_empty() {
    [ -z "$(find "$1" -name cgroup.procs -exec cat {} +)" ]
}

# The state of the upgrade service in the user manager of HOME $1 ($2: ActiveState or Result).
upgrade_service() {
    user_systemctl "$1" show -P "$2" tarnwell-launcher-upgrade.service
}

upgraded_by_unit() {
    [ "$(last_comparison "$home")" = "$1 $2" ] && [ "$(upgrade_service "$home" ActiveState)" = inactive ]
}

# Replaces the installation's INFO as dpkg would, by a rename, which the path unit watches for.
rewrite_info() {
    cat "$system/INFO" >"$system/INFO.again"
    mv "$system/INFO.again" "$system/INFO"
}

service_condition_checked() {
    [ "$(upgrade_service "$1" ConditionTimestampMonotonic)" != 0 ]
}

global_unit_state() {
    systemctl --global is-enabled "$unit" 2>/dev/null || true
}

user_systemctl() {
    local home=$1
    shift
    setpriv --reuid=tuser --regid=tuser --init-groups env -i PATH=/usr/bin:/bin HOME="$home" \
        XDG_RUNTIME_DIR="$home/.runtime" systemctl --user "$@"
}

# --- install from Depends alone -----------------------------------------------------------------

step "apt installs $(basename "$deb") from its Depends alone"
apt-get update -q >/dev/null
apt-get install "${apt_opts[@]}" "$deb" >/tmp/apt-install.log 2>&1 ||
    { tail -n 30 /tmp/apt-install.log; fail "apt-get install of the package failed"; }
dpkg-query -W -f='${Status}\n' tarnwell-launcher | grep -qx 'install ok installed' || fail "not installed"
echo "apt set up $(grep -c '^Setting up' /tmp/apt-install.log) packages"
! ldd "$system/bin/tarnwell-launcher" | grep 'not found' || fail "unresolved libraries"

step "layout: conffiles, level file link, desktop entries, icon, unit enabled for every user"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' tarnwell-launcher | awk 'NF {print $1}' | sort | tr '\n' ' ')
[ "$conffiles" = "$conf /etc/xdg/autostart/tarnwell-launcher.desktop " ] || fail "conffiles: $conffiles"
[ "$(readlink "$system/log/launcher.debug")" = "$conf" ] || fail "log/launcher.debug is not a link to $conf"
for f in /usr/share/applications/tarnwell-launcher.desktop /usr/share/icons/hicolor/scalable/apps/tarnwell-launcher.svg \
    /usr/share/icons/hicolor/48x48/apps/tarnwell-launcher.png /usr/lib/systemd/user/$unit \
    /usr/share/man/man1/tarnwell-launcher.1.gz /usr/share/doc/tarnwell-launcher/copyright \
    "$system/images/ico_72_nimbarro.png"; do
    [ -e "$f" ] || fail "missing $f"
done
if command -v deb-systemd-helper >/dev/null; then
    [ -L "/etc/systemd/user/default.target.wants/$unit" ] || fail "$unit is not enabled for every user"
else
    echo "no deb-systemd-helper in this root: the unit cannot be enabled here"
fi

step "AppStream metadata, as this release's appstreamcli reads it"
apt-get install "${apt_opts[@]}" appstream >/tmp/apt-appstream.log 2>&1 ||
    { tail -n 30 /tmp/apt-appstream.log; fail "apt-get install appstream failed"; }
appstreamcli validate --pedantic --no-net /usr/share/metainfo/*.metainfo.xml >/tmp/appstream.out 2>&1 ||
    { cat /tmp/appstream.out; fail "appstreamcli validate failed"; }
cat /tmp/appstream.out
# Accepted, on purpose:
#   cid-maybe-not-rdns: the component id is the reversed name of the maker's domain, veltrix.invalid,
#       whose top-level name is not one appstreamcli knows. The id stays: software centres know the
#       installed application by it, and another would have to name a domain the maker does not hold.
#   unknown-tag developer: Debian 12's appstreamcli does not know the <developer> element that
#       Debian 13's asks for instead of <developer_name>.
unexpected=$(grep -E '^[EWIP]: ' /tmp/appstream.out | grep -Ev ': cid-maybe-not-rdns invalid\.veltrix\.tarnwell$' |
    grep -Ev ': unknown-tag developer$' || true)
[ -z "$unexpected" ] || fail "appstreamcli --pedantic reports: $unexpected"

useradd --create-home --shell /bin/sh tuser

step "launcher on the offscreen platform, with nothing installed beyond the Depends"
new_home
QT_QPA_PLATFORM=offscreen launch "$home"
expect_installed_copy "$home"
pid=$(client_pid "$home") || fail "no client UI after the first installation"
clients+=("$pid")
stop_client "$home"

# --- a user's session on X ------------------------------------------------------------------------

step "Xvfb for the window"
apt-get install "${apt_opts[@]}" xvfb >/tmp/apt-xvfb.log 2>&1 ||
    { tail -n 30 /tmp/apt-xvfb.log; fail "apt-get install xvfb failed"; }
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>/tmp/display 2>/tmp/xvfb.log &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s /tmp/display ] && break
    sleep 0.1
done
[ -s /tmp/display ] || fail "Xvfb did not start: $(cat /tmp/xvfb.log)"
export DISPLAY=":$(head -n 1 /tmp/display)"

# The administrator switches the install steps' log lines on in the conffile; the launcher reads
# it through the installation's link.
printf 'launcher_debug=7\nservice_debug=7\n' >"$conf"

step "first installation on $DISPLAY"
new_home
launch "$home"
expect_installed_copy "$home"
first_client=$(client_pid "$home") || fail "no client UI after the first installation"
clients+=("$first_client")
build=$(build_of "$system/INFO")
[ "$(last_comparison "$home" | cut -d' ' -f2)" = "$build" ] ||
    fail "the log does not show the first installation (levels from $conf): $(last_comparison "$home")"

step "package upgrade with apt, then the launcher as the user unit would run it"
# An administrator switched the unit off for everyone (what systemctl --global disable does); the
# upgrade must keep that choice.
wants=/etc/systemd/user/default.target.wants/$unit
if [ -L "$wants" ]; then
    rm "$wants"
fi
apt-get install "${apt_opts[@]}" "$upgrade_deb" >/tmp/apt-upgrade.log 2>&1 ||
    { tail -n 30 /tmp/apt-upgrade.log; fail "apt-get install of the upgrade failed"; }
grep -qx 'service_debug=7' "$conf" || fail "the upgrade replaced the administrator's $conf"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the upgrade enabled $unit again"
new_build=$(build_of "$system/INFO")
[ "$new_build" -gt "$build" ] || fail "the upgrade did not raise the build ($build -> $new_build)"
launch "$home"
expect_installed_copy "$home"
[ "$(last_comparison "$home")" = "$build $new_build" ] || fail "no upgrade in the log: $(last_comparison "$home")"
! alive "$first_client" || fail "the old client UI (pid $first_client) still runs"
second_client=$(client_pid "$home") || fail "no client UI after the upgrade"
clients+=("$second_client")

step "second run: nothing to do"
launch "$home"
expect_installed_copy "$home"
[ "$(last_comparison "$home")" = "$new_build $new_build" ] || fail "unexpected comparison: $(last_comparison "$home")"
[ "$(client_pid "$home")" = "$second_client" ] || fail "the client UI was restarted"
[ -z "$(find "$home/.Tarnwell" -maxdepth 1 -name 'Tarnwell.app_tmp*')" ] || fail "a backup was left behind"

step "a running session: apt installs the next package and the user unit upgrades the copy"
apt-get install "${apt_opts[@]}" systemd >/tmp/apt-systemd.log 2>&1 ||
    { tail -n 30 /tmp/apt-systemd.log; fail "apt-get install systemd failed"; }
# The administrator switches the unit back on for everyone.
systemctl --global enable "$unit" >/dev/null 2>&1 || fail "systemctl --global enable $unit failed"

step "a user manager without a graphical session (ssh, lingering): the unit neither installs nor starts the client"
session_home=$home
new_home
ssh_home=$home
home=$session_home
start_user_manager "$ssh_home"
rewrite_info
wait_until 100 service_condition_checked "$ssh_home" ||
    fail "the path unit did not trigger: $(user_systemctl "$ssh_home" status "$unit" 2>&1)"
[ "$(upgrade_service "$ssh_home" ConditionResult)" = no ] ||
    fail "the upgrade service ran without a display: $(user_systemctl "$ssh_home" status tarnwell-launcher-upgrade.service 2>&1)"
[ ! -e "$ssh_home/.Tarnwell" ] || fail "the unit installed for a user without a graphical session: $(find "$ssh_home/.Tarnwell")"
stop_user_manager

step "the graphical session's user manager: apt installs the next package and the unit upgrades the copy"
start_user_manager "$home"
# As a desktop session hands its display to the user manager.
user_systemctl "$home" set-environment "DISPLAY=$DISPLAY"
log_lines=$(wc -l <"$home/.Tarnwell/log/launcher.log")
apt-get install "${apt_opts[@]}" "$newer_deb" >/tmp/apt-newer.log 2>&1 ||
    { tail -n 30 /tmp/apt-newer.log; fail "apt-get install of the next upgrade failed"; }
newer_build=$(build_of "$system/INFO")
[ "$newer_build" -gt "$new_build" ] || fail "the next upgrade did not raise the build ($new_build -> $newer_build)"
# Nobody runs the launcher here: only the path unit can bring the new build to the user.
wait_until 300 upgraded_by_unit "$new_build" "$newer_build" || true
[ "$(last_comparison "$home")" = "$new_build $newer_build" ] ||
    fail "the user unit did not upgrade the copy within 30 s: $(last_comparison "$home"); $(user_systemctl "$home" status tarnwell-launcher-upgrade.service 2>&1)"
[ "$(upgrade_service "$home" Result)" = success ] ||
    fail "the upgrade service failed: $(user_systemctl "$home" status tarnwell-launcher-upgrade.service 2>&1)"
expect_installed_copy "$home"
tail -n +"$((log_lines + 1))" "$home/.Tarnwell/log/launcher.log" | grep -q 'window platform is xcb' ||
    fail "the launcher started by the unit had no window on $DISPLAY"
! alive "$second_client" || fail "the client UI of the previous build (pid $second_client) still runs"
third_client=$(client_pid "$home") || fail "no client UI after the upgrade by the user unit"
clients+=("$third_client")
# The client lives in a scope of its own, part of the graphical session, not in the service that
# ended with the launcher.
client_cgroup=$(sed -n 's/^0:://p' "/proc/$third_client/cgroup")
case "$client_cgroup" in
*.scope) ;;
*) fail "the client UI runs in $client_cgroup, not in a scope of its own" ;;
esac
user_systemctl "$home" show -P PartOf "${client_cgroup##*/}" | grep -qw graphical-session.target ||
    fail "the client's scope ${client_cgroup##*/} does not end with the graphical session"
# While dpkg unpacks, the new INFO may be in place before the client's files, which still lie beside
# their places as *.dpkg-new: the launcher that the unit starts waits until the package is whole.
unpacked_build=$((newer_build + 1))
unpacking="$system/package/nimbarro/bin/ostrel-ui.dpkg-new"
cp "$system/package/nimbarro/bin/ostrel-ui" "$unpacking"
log_lines=$(wc -l <"$home/.Tarnwell/log/launcher.log")
for info in "$system/package/nimbarro/INFO" "$system/INFO"; do
    sed "s/^build_version=.*/build_version=$unpacked_build/" "$info" >"$info.dpkg-new"
    mv "$info.dpkg-new" "$info"
done
unpack_waited() {
    tail -n +"$((log_lines + 1))" "$home/.Tarnwell/log/launcher.log" | grep -q 'is being unpacked, waiting'
}
wait_until 300 unpack_waited || fail "the launcher did not wait for the unpack: $(last_comparison "$home")"
sleep 2
[ "$(upgrade_service "$home" ActiveState)" = activating ] ||
    fail "the upgrade service ended while the package was unpacked: $(user_systemctl "$home" status tarnwell-launcher-upgrade.service 2>&1)"
[ "$(build_of "$home/.Tarnwell/Tarnwell.app/INFO")" = "$newer_build" ] || fail "the copy changed while the package was unpacked"
alive "$third_client" || fail "the client UI was stopped while the package was unpacked"
mv "$unpacking" "$system/package/nimbarro/bin/ostrel-ui"
wait_until 300 upgraded_by_unit "$newer_build" "$unpacked_build" || true
[ "$(build_of "$home/.Tarnwell/Tarnwell.app/INFO")" = "$unpacked_build" ] ||
    fail "the launcher did not upgrade once the unpack was over: $(last_comparison "$home")"
expect_installed_copy "$home"
fourth_client=$(client_pid "$home") || fail "no client UI after the unpack was over"
clients+=("$fourth_client")

stop_user_manager
# The client outlived its launcher's service and was ended with the manager's cgroup.
! alive "$fourth_client" || fail "the client UI $fourth_client survived the end of the session"

for h in "${homes[@]}"; do
    stop_client "$h"
done
for pid in "${clients[@]}"; do
    ! alive "$pid" || fail "the client UI $pid still runs after start-stop stop"
done
kill "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

# --- remove and install again --------------------------------------------------------------------

# Removed but not purged, the unit is masked for every user; installing the package again must
# enable it again, however it comes back.
reinstall_and_check() {
    apt-get install "${apt_opts[@]}" "$@" "$newer_deb" >/tmp/apt-again.log 2>&1 ||
        { tail -n 30 /tmp/apt-again.log; fail "apt-get install $* of the package failed"; }
    [ "$(global_unit_state)" = enabled ] || fail "$unit is '$(global_unit_state)' for every user, not enabled"
}
step "remove, then install: the upgrade unit is enabled again"
apt-get remove -y -q tarnwell-launcher >/tmp/apt-remove.log 2>&1 || { tail -n 30 /tmp/apt-remove.log; fail "apt-get remove failed"; }
reinstall_and_check
step "reinstall: the upgrade unit stays enabled"
reinstall_and_check --reinstall
step "remove, purge, then install: the upgrade unit is enabled"
apt-get remove -y -q tarnwell-launcher >/tmp/apt-remove.log 2>&1 || { tail -n 30 /tmp/apt-remove.log; fail "apt-get remove failed"; }
purge_and_check
reinstall_and_check

# --- remove and purge -----------------------------------------------------------------------------

step "remove: the login entry stays (a conffile) but no longer starts anything"
apt-get remove -y -q tarnwell-launcher >/tmp/apt-remove.log 2>&1 ||
    { tail -n 30 /tmp/apt-remove.log; fail "apt-get remove failed"; }
[ ! -e /opt/Veltrix ] || fail "left in /opt: $(find /opt/Veltrix)"
tryexec=$(sed -n 's/^TryExec=//p' /etc/xdg/autostart/tarnwell-launcher.desktop)
[ -n "$tryexec" ] && [ ! -e "$tryexec" ] || fail "the login entry would still run '$tryexec'"

step "purge: nothing left in /opt or /etc"
purge_and_check

step "upgrade from the predecessor: its edited level file in /opt moves to the conffile in /etc"
apt-get install "${apt_opts[@]}" "$old_deb" >/tmp/apt-old.log 2>&1 ||
    { tail -n 30 /tmp/apt-old.log; fail "apt-get install of the predecessor failed"; }
echo 'file_op_debug=6' >>"$system/log/launcher.debug"
apt-get install "${apt_opts[@]}" "$deb" >/tmp/apt-from-old.log 2>&1 ||
    { tail -n 30 /tmp/apt-from-old.log; fail "apt-get install over the predecessor failed"; }
[ "$(readlink "$system/log/launcher.debug")" = "$conf" ] || fail "log/launcher.debug is not a link to $conf"
[ -f "$conf" ] && [ ! -L "$conf" ] || fail "$conf is not a file"
grep -qx 'file_op_debug=6' "$conf" || fail "the administrator's edits did not move to $conf"
leftovers=$(find /etc/opt/Veltrix "$system/log" -name '*.dpkg-*')
[ -z "$leftovers" ] || fail "left beside the level file: $leftovers"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' tarnwell-launcher | awk 'NF {print $1}' | sort | tr '\n' ' ')
[ "$conffiles" = "$conf /etc/xdg/autostart/tarnwell-launcher.desktop " ] || fail "conffiles: $conffiles"
purge_and_check
echo "in-root checks: OK"
