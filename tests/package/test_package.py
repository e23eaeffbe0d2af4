"""The Debian package as a user gets it: its control data, its files, one version throughout,
Debian's and freedesktop's checkers, and the shell run from the unpacked tree on a private
desktop with the real bundled server."""
from __future__ import annotations

import configparser
import gzip
import json
import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from lumvex_testkit.bundles import Bundle
from lumvex_testkit.processes import all_pids, free_port, pid_alive, process_cmdline
from lumvex_testkit.waiting import wait_until

APP_ID = "org.lumvex.Lumvex"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def run(*args: str, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def host_arch() -> str:
    return run("dpkg", "--print-architecture").stdout.strip()


def desktop_entry(unpacked: Path) -> configparser.SectionProxy:
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(unpacked / f"usr/share/applications/{APP_ID}.desktop", encoding="utf-8")
    return parser["Desktop Entry"]


def metainfo(unpacked: Path) -> ET.Element:
    return ET.parse(unpacked / f"usr/share/metainfo/{APP_ID}.metainfo.xml").getroot()


# ---------------------------------------------------------------------------------------------
# Control data


def test_package_name_version_and_architecture(deb, control, package_version):
    arch = host_arch()
    assert deb.name == f"lumvex_{package_version}_{arch}.deb"
    assert (control["Package"], control["Version"], control["Architecture"]) == ("lumvex", package_version, arch)
    assert (control["Section"], control["Priority"]) == ("utils", "optional")
    assert re.fullmatch(r"[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>", control["Maintainer"]), control["Maintainer"]
    synopsis, _, extended = control["Description"].partition("\n")
    assert synopsis and len(synopsis) < 80 and extended.strip()


def test_depends_name_the_package_of_every_library_the_shell_links_and_python3(unpacked, control):
    depends = {alt.split()[0].split(":")[0]
               for clause in control["Depends"].split(",") for alt in clause.split("|")}
    assert "python3" in depends
    needed = re.findall(r"^\s*NEEDED\s+(\S+)$", run("objdump", "-p", str(unpacked / "usr/bin/lumvex")).stdout, re.M)
    assert {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0"} <= set(needed), needed
    owners: dict[str, set[str]] = {soname: set() for soname in needed}
    # One line per matching file: "pkg1:arch, pkg2: /path/soname".
    for line in run("dpkg-query", "-S", *(f"*/{soname}" for soname in needed)).stdout.splitlines():
        packages, path = line.rsplit(": ", 1)
        if Path(path).name in owners:
            owners[Path(path).name] |= {package.split(":")[0] for package in packages.split(", ")}
    uncovered = {soname: found for soname, found in owners.items() if not found & depends}
    assert not uncovered, f"libraries whose package is not in Depends ({control['Depends']}): {uncovered}"


def test_apt_can_install_it_with_its_dependencies(deb):
    # A simulation: apt resolves every Depends against the machine's archives and changes nothing.
    result = run("apt-get", "install", "--simulate", "--no-install-recommends", str(deb))
    assert result.returncode == 0, result.stdout + result.stderr
    # (On a machine where this version is installed already, apt has nothing to do.)
    assert re.search(r"^Inst lumvex |^lumvex is already the newest version", result.stdout, re.M), result.stdout


# ---------------------------------------------------------------------------------------------
# Files


EXPECTED_FILES = {
    "usr/bin/lumvex": "-rwxr-xr-x",
    "usr/libexec/lumvex/lumvex-watchdog": "-rwxr-xr-x",
    "usr/share/lumvex/lumvex.py": "-rw-r--r--",
    "usr/share/lumvex/start.html": "-rw-r--r--",
    "usr/share/lumvex/Info.json": "-rw-r--r--",
    f"usr/share/applications/{APP_ID}.desktop": "-rw-r--r--",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml": "-rw-r--r--",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": "-rw-r--r--",
    **{f"usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png": "-rw-r--r--" for n in (16, 32, 48, 64, 128, 256)},
    "usr/share/man/man1/lumvex.1.gz": "-rw-r--r--",
    "usr/share/doc/lumvex/copyright": "-rw-r--r--",
    "usr/share/doc/lumvex/changelog.gz": "-rw-r--r--",
}


def test_files_owned_by_root_with_debian_permissions(deb):
    listing = {}
    for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        listing[path.removeprefix("./").rstrip("/")] = (perms, owner)
    assert {path: listing.get(path, ("missing", "root/root"))[0] for path in EXPECTED_FILES} == EXPECTED_FILES
    assert {owner for _, owner in listing.values()} == {"root/root"}
    assert {perms for perms, _ in listing.values() if perms.startswith("d")} == {"drwxr-xr-x"}
    assert all(path == "" or path.split("/")[0] == "usr" for path in listing), sorted(listing)


@pytest.mark.parametrize("program", ["usr/bin/lumvex", "usr/libexec/lumvex/lumvex-watchdog"])
def test_programs_are_stripped_as_debian_ships_binaries(unpacked, program):
    sections = run("objdump", "-h", str(unpacked / program)).stdout
    assert ".text" in sections
    assert ".symtab" not in sections and ".debug_info" not in sections


def test_the_servers_watchdog_needs_only_the_c_library(unpacked):
    """Built with Debian's flags it stays on the C library: no C++ run time, nothing of the shell's."""
    program = unpacked / "usr/libexec/lumvex/lumvex-watchdog"
    needed = re.findall(r"^\s*NEEDED\s+(\S+)$", run("objdump", "-p", str(program)).stdout, re.M)
    assert needed == ["libc.so.6"], needed


def test_png_icons_are_rendered_at_the_size_their_folder_names(unpacked):
    hicolor = unpacked / "usr/share/icons/hicolor"
    sizes = set()
    for png in hicolor.glob(f"*/apps/{APP_ID}.png"):
        head = png.read_bytes()[:24]
        assert head[:8] == b"\x89PNG\r\n\x1a\n", png
        width, height = struct.unpack(">II", head[16:24])
        assert png.parent.parent.name == f"{width}x{height}", png
        sizes.add(width)
    assert {16, 32, 48, 64, 128, 256} <= sizes


def test_desktop_entry_metainfo_and_files_name_each_other(unpacked):
    entry = desktop_entry(unpacked)
    assert entry["Exec"].split()[0] == "lumvex" and (unpacked / "usr/bin/lumvex").is_file()
    assert entry["Icon"] == APP_ID and (unpacked / f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg").is_file()
    assert entry["StartupWMClass"] == APP_ID

    component = metainfo(unpacked)
    assert component.get("type") == "desktop-application"
    assert component.findtext("id") == APP_ID
    assert component.findtext("launchable[@type='desktop-id']") == f"{APP_ID}.desktop"
    assert component.findtext("provides/binary") == "lumvex"
    # English as the default text and Slovak beside it, for the name, summary and description.
    for tag in ("name", "summary", "description/p"):
        langs = {element.get(XML_LANG) for element in component.findall(tag)}
        assert {None, "sk"} <= langs, (tag, langs)
    url = component.findtext("screenshots/screenshot/image")
    assert url.startswith(component.findtext("url[@type='homepage']")), url
    assert component.find("content_rating").get("type").startswith("oars-")


# ---------------------------------------------------------------------------------------------
# One version


def test_every_stamp_of_the_version_is_the_project_version(control, unpacked, project_version, package_version,
                                                            debian_release):
    share = unpacked / "usr/share"
    changelog = gzip.decompress((share / "doc/lumvex/changelog.gz").read_bytes()).decode()
    manual = gzip.decompress((share / "man/man1/lumvex.1.gz").read_bytes()).decode()
    found = {
        "Info.json (about dialog)": json.loads((share / "lumvex/Info.json").read_text())["CFBundleShortVersionString"],
        "server": re.search(r'^VERSION = "([^"]*)"$', (share / "lumvex/lumvex.py").read_text(), re.M).group(1),
        "metainfo release": metainfo(unpacked).find("releases/release").get("version"),
        "manual page": re.search(r'^\.TH LUMVEX 1 "[^"]*" "Lumvex ([^"]+)"', manual, re.M).group(1),
    }
    assert found == dict.fromkeys(found, project_version)
    # The package's own version and its changelog add the Debian release it is built for.
    entry = re.match(r"lumvex \(([^)]+)\) ([a-z-]+);", changelog)
    assert (control["Version"], entry.group(1), entry.group(2)) == (package_version, package_version,
                                                                     debian_release[1])


def test_version_orders_the_builds_for_each_release_as_an_upgrade_needs(control, project_version, debian_release):
    # A machine upgraded to the next Debian release replaces this build with that release's one
    # of the same version, and any newer version of the project replaces both.
    release = int(debian_release[0])
    version = control["Version"]
    for later in (f"{project_version}~deb{release + 1}u1", f"{project_version}~deb{release}u2", project_version,
                  f"{project_version}.1~deb{release - 1}u1"):
        assert run("dpkg", "--compare-versions", version, "lt", later).returncode == 0, (version, later)


# ---------------------------------------------------------------------------------------------
# Debian's and freedesktop's checkers


CHECKERS = {
    # Errors and warnings fail; lintian's own overrides file in the package applies.
    "lintian": lambda deb, root: ["lintian", "--fail-on", "error,warning", str(deb)],
    "appstreamcli": lambda deb, root: ["appstreamcli", "validate", "--no-net",
                                       str(root / f"usr/share/metainfo/{APP_ID}.metainfo.xml")],
    "desktop-file-validate": lambda deb, root: ["desktop-file-validate",
                                                str(root / f"usr/share/applications/{APP_ID}.desktop")],
}


@pytest.mark.parametrize("checker", list(CHECKERS))
def test_checker_finds_no_error_or_warning(checker, deb, unpacked):
    result = run(*CHECKERS[checker](deb, unpacked))
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert not re.search(r"^(E|W): |\b(error|warning): ", result.stdout, re.M | re.I), output


# ---------------------------------------------------------------------------------------------
# The shell from the unpacked tree


def servers_running(script: Path) -> list[int]:
    return [pid for pid in all_pids() if str(script) in process_cmdline(pid) and pid_alive(pid)]


def runs(pid: int, program: Path) -> bool:
    """Whether the process runs that file (inside a Debian root, /proc may name it by its path outside)."""
    try:
        return os.path.samefile(f"/proc/{pid}/exe", program)
    except OSError:
        return False


def test_unpacked_shell_shows_the_start_page_of_its_bundled_server_and_stops_it_on_quit(
        e2e, unpacked, project_version):
    script = unpacked / "usr/share/lumvex/lumvex.py"
    port = free_port()
    shell = e2e.launch(Bundle(unpacked / "usr"), LUMVEX_PORT=str(port))
    window = shell.wait_window(timeout=60)
    [server] = wait_until(lambda: servers_running(script), 30, "the bundled server to run")
    # Its watchdog is the package's program, found from the shell's own tree.
    program = unpacked / "usr/libexec/lumvex/lumvex-watchdog"
    wait_until(lambda: any(runs(pid, program) for pid in all_pids()), 30, "the server's watchdog")

    text = window.page_text(timeout=30)
    assert "Vitajte v aplikácii Lumvex" in text
    assert f"Lumvex {project_version}" in text
    assert e2e.fetch_json(port, "/api/info") == {"app": "Lumvex", "version": project_version}
    # The desktop entry's StartupWMClass matches the window, so launchers group it.
    assert re.findall(r'"([^"]*)"', window.prop("WM_CLASS")) == [APP_ID, APP_ID]

    window.activate()
    e2e.desktop.xdotool("key", "--clearmodifiers", "ctrl+q")
    assert shell.wait_exit(20) == 0
    wait_until(lambda: not pid_alive(server), 15, "the server that the shell launched to stop")


# ---------------------------------------------------------------------------------------------
# The package installed by apt into a clean root of its release, and its shell run there


def test_apt_installs_it_into_a_clean_root_of_its_release_with_every_library(installed_root, package_version):
    install = installed_root.install
    assert install.returncode == 0, install.stdout[-6000:] + install.stderr[-3000:]
    assert installed_root.status == f"install ok installed {package_version}"
    assert installed_root.unresolved_libraries == []


def test_installed_shell_starts_its_server_on_the_default_port_shows_its_page_and_stops_it_on_quit(
        installed_session, project_version):
    seen = installed_session
    logs = "\n".join(f"--- {name}\n{text}" for name, text in seen.get("logs", {}).items())
    assert "error" not in seen, f"{seen['error']}\n{logs}"
    assert seen["info"] == {"app": "Lumvex", "version": project_version}
    assert "/usr/share/lumvex/lumvex.py" in seen["server_cmdline"], seen["server_cmdline"]
    assert seen["watchdogs"] == [True], "the server's watchdog is not the package's program"
    assert seen["window_mapped"] and seen["window_shown"]
    assert re.findall(r'"([^"]*)"', seen["wm_class"]) == [APP_ID, APP_ID], seen["wm_class"]
    assert seen["exit_status"] == 0, logs
    assert seen["server_stopped"] and seen["port_free"]
