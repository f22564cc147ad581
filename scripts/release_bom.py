#!/usr/bin/env python3
"""What a release executable is made of, from the record of its link: its notices, its bill of
materials, and the check that the build's inputs did not change under it.

  release_bom.py snapshot OUT
      Before a release build: the installed Debian packages and their versions, and the time.
  release_bom.py describe --build-dir DIR --executable EXE --platform linux_ARCH --version V
                          --commit SHA --epoch SECONDS --license LICENSE --snapshot SNAPSHOT
                          --notices OUT --bom OUT
      After the link: THIRD_PARTY_NOTICES and a CycloneDX 1.5 bill of materials, written from the
      linker's map (DIR/src/terraform-provider-tidewarden.map): every archive and object the link
      took, the Debian package that ships it (binary and source package, exact version), its
      licence and copyright file, and its SHA-256. Fails when the packages' versions differ from
      the snapshot's: a package changed while the build ran.
  release_bom.py verify [--snapshot SNAPSHOT] BOM...
      The bills of materials against the system as it is now: every recorded input (compiler,
      assembler, linker, each linked archive) still has the recorded package version and SHA-256,
      and, with a snapshot, the version the build began with. Names each input that differs.

Everything written is a function of the link and the packages: the same inputs give the same
bytes (no time but the commit's, no host name, no build folder).
"""
import argparse
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid

NAME = "terraform-provider-tidewarden"
DISTRO = "debian-12"

# Licences of the copyright files that are not machine-readable (DEP-5), by source package. A
# package linked in whose licence is found neither here nor in its copyright file fails the
# release: its notice must be read and its licence named here.
LICENSE_BY_SOURCE = {
    "glibc": "LGPL-2.1-or-later",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "c-ares": "MIT",
    # The cross builds' C library and compiler runtime, rebuilt from glibc and gcc-12 for the
    # toolchains; what is linked of them is glibc's and GCC's.
    "cross-toolchain-base": "LGPL-2.1-or-later",
    "gcc-12-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
# Debian's short names (copyright-format 1.0) as SPDX identifiers.
SPDX_BY_DEBIAN = {
    "Expat": "MIT",
    "MIT": "MIT",
    "Zlib": "Zlib",
    "Apache-2.0": "Apache-2.0",
    "BSD-3-Clause": "BSD-3-Clause",
    "BSD-2-Clause": "BSD-2-Clause",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "GPL-2+": "GPL-2.0-or-later",
}
# The first line of a licence text, as the project's LICENSE may hold it, to its SPDX identifier.
SPDX_BY_LICENSE_HEADING = {
    "Mozilla Public License Version 2.0": "MPL-2.0",
    "Apache License": "Apache-2.0",
    "MIT License": "MIT",
}


def fail(message):
    print("release: " + message, file=sys.stderr)
    sys.exit(1)


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def installed_packages():
    out = run(["dpkg-query", "-W", "-f", "${Package}:${Architecture}\t${Version}\t${Status}\n"])
    packages = {}
    for line in out.splitlines():
        name, version, status = line.split("\t")
        if status.endswith(" installed"):
            packages[name] = version
    return packages


def package_facts(qualified):
    """Binary package, architecture, version, source package and source version of NAME:ARCH."""
    fmt = "${Package}\t${Architecture}\t${Version}\t${source:Package}\t${source:Version}"
    out = run(["dpkg-query", "-W", "-f", fmt, qualified]).strip()
    package, arch, version, source, source_version = out.split("\t")
    return {
        "package": package,
        "arch": arch,
        "version": version,
        "source": source or package,
        "source_version": source_version or version,
        "qualified": package + ":" + arch,
    }


def owners(paths):
    """The installed package (NAME:ARCH) that ships each path; fails for a path none ships."""
    found = {}
    for path in paths:
        candidates = [os.path.normpath(path), os.path.realpath(path)]
        # Merged /usr: dpkg may know the file by its other name.
        for c in list(candidates):
            if c.startswith("/usr/"):
                candidates.append(c[len("/usr"):])
            else:
                candidates.append("/usr" + c)
        owner = None
        for c in candidates:
            r = subprocess.run(["dpkg-query", "-S", c], capture_output=True, text=True)
            if r.returncode != 0:
                continue
            for line in r.stdout.splitlines():
                pkg, _, listed = line.partition(": ")
                if listed == c and not pkg.startswith("diversion by"):
                    owner = pkg.split(", ")[0]
                    break
            if owner:
                break
        if not owner:
            fail(f"{path} was linked in but no Debian package ships it")
        if ":" not in owner:
            # dpkg leaves the architecture out where only one is installed: the host's, or "all"
            # for the cross toolchains' archives (libc6-dev-arm64-cross).
            owner += ":" + run(["dpkg-query", "-W", "-f", "${Architecture}", owner]).strip()
        found[path] = owner
    return found


def linked_files(map_path, build_dir, source_dir):
    """Every archive and object file the link took from outside the build, from the link map."""
    if not os.path.exists(map_path):
        fail(f"{map_path} not found: the release link writes it (src/CMakeLists.txt)")
    pattern = re.compile(r"(?:^|\s)([^\s()]+?\.(?:a|o))(?:\([^()]*\))?:\(")
    ours = [os.path.realpath(build_dir), os.path.realpath(source_dir)]
    files = set()
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = pattern.search(line)
            if not m:
                continue
            path = m.group(1)
            if not os.path.isabs(path):
                path = os.path.join(build_dir, path)
            real = os.path.realpath(path)
            if any(real == d or real.startswith(d + os.sep) for d in ours):
                continue
            files.add(os.path.normpath(path))
    if not files:
        fail(f"{map_path} names no archive: not the map of a static link")
    return sorted(files)


def tool_facts(build_dir):
    """The compiler, assembler and linker of the build, each with its package."""
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = m.group(2)
    cxx = cache.get("CMAKE_CXX_COMPILER")
    if not cxx:
        # A toolchain file (the cross builds') sets the compiler outside the cache; CMake records
        # the one it found beside the cache.
        for found in sorted(glob.glob(os.path.join(build_dir, "CMakeFiles", "*",
                                                   "CMakeCXXCompiler.cmake"))):
            with open(found, encoding="utf-8") as f:
                m = re.search(r'^set\(CMAKE_CXX_COMPILER "([^"]+)"\)', f.read(), re.M)
            if m:
                cxx = m.group(1)
    if not cxx:
        fail(f"{build_dir} names no C++ compiler")
    tools = [("compiler", cxx)]
    assembler = run([cxx, "-print-prog-name=as"]).strip()
    if not os.path.isabs(assembler):
        assembler = run(["sh", "-c", 'command -v "$1"', "sh", assembler]).strip()
    tools.append(("assembler", assembler))
    linker = cache.get("TW_LLD") or run(["sh", "-c", "command -v ld.lld"]).strip()
    tools.append(("linker", linker))
    facts = []
    for role, path in tools:
        real = os.path.realpath(path)
        owner = owners([real])[real]
        p = package_facts(owner)
        version_line = run([path, "--version"]).splitlines()[0]
        facts.append(dict(p, role=role, path=real, sha256=sha256(real), reports=version_line))
    return facts


def copyright_text(package):
    path = f"/usr/share/doc/{package}/copyright"
    if not os.path.exists(path):
        fail(f"{path} not found: the notice of {package} is missing")
    with open(path, encoding="utf-8", errors="replace") as f:
        return path, f.read()


def license_of(source, text):
    """The SPDX expression of a package's licence: from its copyright file's `Files: *`
    paragraph when the file is machine-readable, else from LICENSE_BY_SOURCE."""
    if text.startswith("Format:"):
        for paragraph in re.split(r"\n\s*\n", text):
            if re.search(r"^Files:\s*\*\s*$", paragraph, re.M):
                m = re.search(r"^License:\s*(\S+)", paragraph, re.M)
                if m:
                    name = m.group(1).split("~")[0]
                    if name in SPDX_BY_DEBIAN:
                        return SPDX_BY_DEBIAN[name]
    if source in LICENSE_BY_SOURCE:
        return LICENSE_BY_SOURCE[source]
    fail(f"no licence known for source package {source}: read its copyright file and add it to "
         "LICENSE_BY_SOURCE in scripts/release_bom.py")


def project_license(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    first = text.strip().splitlines()[0].strip()
    for heading, spdx in SPDX_BY_LICENSE_HEADING.items():
        if first.startswith(heading):
            return spdx, text
    fail(f"{path}: licence not recognised from its first line {first!r}")


def purl(p):
    return f"pkg:deb/debian/{p['package']}@{p['version']}?arch={p['arch']}&distro={DISTRO}"


def snapshot(args):
    data = {"packages": installed_packages()}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")


def changed_since(snap, qualified, version):
    before = snap["packages"].get(qualified)
    if before != version:
        return f"{qualified}: {before or 'not installed'} when the build began, {version} now"
    return None


def describe(args):
    with open(args.snapshot, encoding="utf-8") as f:
        snap = json.load(f)
    arch = args.platform.split("_", 1)[1]
    license_id, license_text = project_license(args.license)
    map_path = os.path.join(args.build_dir, "src", NAME + ".map")
    files = linked_files(map_path, args.build_dir, args.source_dir)
    by_file = owners(files)

    packages = {}  # qualified name -> facts, with the files linked from it
    for path in files:
        q = by_file[path]
        if q not in packages:
            packages[q] = dict(package_facts(q), files=[])
        packages[q]["files"].append({"path": path, "sha256": sha256(path)})
    tools = tool_facts(args.build_dir)

    problems = [changed_since(snap, p["qualified"], p["version"]) for p in packages.values()]
    problems += [changed_since(snap, t["qualified"], t["version"]) for t in tools]
    problems = [p for p in problems if p]
    if problems:
        fail("inputs changed during the build:\n  " + "\n  ".join(problems))

    for p in packages.values():
        p["copyright_path"], p["copyright"] = copyright_text(p["package"])
        p["license"] = license_of(p["source"], p["copyright"])

    ordered = [packages[q] for q in sorted(packages)]
    write_bom(args, arch, license_id, ordered, tools)
    write_notices(args, arch, license_id, license_text, ordered, tools)


def license_entry(expression):
    if re.fullmatch(r"[A-Za-z0-9.\-+]+", expression):
        return {"license": {"id": expression}}
    return {"expression": expression}


def write_bom(args, arch, license_id, packages, tools):
    timestamp = run(["date", "-u", "-d", "@" + str(args.epoch), "+%Y-%m-%dT%H:%M:%SZ"]).strip()
    exe_sha = sha256(args.executable)
    provider_ref = f"pkg:generic/{NAME}@{args.version}?arch={arch}"
    components = []
    for p in packages:
        props = [
            {"name": "debian:package", "value": p["package"]},
            {"name": "debian:architecture", "value": p["arch"]},
            {"name": "debian:source", "value": p["source"]},
            {"name": "debian:source_version", "value": p["source_version"]},
        ]
        for f in p["files"]:
            props.append({"name": "tidewarden:linked_file", "value": f["path"]})
            props.append({"name": "tidewarden:linked_file_sha256",
                          "value": f["path"] + " " + f["sha256"]})
        components.append({
            "type": "library",
            "bom-ref": purl(p),
            "name": p["package"],
            "version": p["version"],
            "licenses": [license_entry(p["license"])],
            "purl": purl(p),
            "properties": props,
        })
    tool_components = []
    for t in tools:
        tool_components.append({
            "type": "application",
            "bom-ref": purl(t),
            "name": t["package"],
            "version": t["version"],
            "purl": purl(t),
            "description": f"{t['role']}: {t['reports']}",
            "hashes": [{"alg": "SHA-256", "content": t["sha256"]}],
            "properties": [
                {"name": "tidewarden:role", "value": t["role"]},
                {"name": "tidewarden:path", "value": t["path"]},
                {"name": "debian:source", "value": t["source"]},
                {"name": "debian:source_version", "value": t["source_version"]},
            ],
        })
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"{provider_ref}&sha256={exe_sha}")
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "metadata": {
            "timestamp": timestamp,
            "tools": {"components": tool_components},
            "component": {
                "type": "application",
                "bom-ref": provider_ref,
                "name": NAME,
                "version": args.version,
                "licenses": [license_entry(license_id)],
                "purl": provider_ref,
                "hashes": [{"alg": "SHA-256", "content": exe_sha}],
                "properties": [
                    {"name": "tidewarden:commit", "value": args.commit},
                    {"name": "tidewarden:platform", "value": args.platform},
                    {"name": "tidewarden:source_date_epoch", "value": str(args.epoch)},
                ],
            },
        },
        "components": components,
        "dependencies": [
            {"ref": provider_ref, "dependsOn": [c["bom-ref"] for c in components]},
        ] + [{"ref": c["bom-ref"]} for c in components],
    }
    with open(args.bom, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, sort_keys=False)
        f.write("\n")


def write_notices(args, arch, license_id, license_text, packages, tools):
    rule = "=" * 78
    out = []
    out.append(f"THIRD-PARTY NOTICES of {NAME} {args.version} ({args.platform})\n")
    out.append(
        f"The executable {NAME}_v{args.version} in this archive is\n"
        f"{NAME} {args.version}, licensed under {license_id} (the file LICENSE\n"
        "beside it), built from its source\n"
        f"repository at commit {args.commit}. It is linked statically: the libraries below\n"
        "are part of the executable, taken from the Debian 12 (bookworm) packages named, at\n"
        "exactly the versions named. This file holds each package's own copyright file.\n")
    out.append(rule)
    out.append("SOURCE CODE AND RELINKING\n")
    out.append(
        "The complete corresponding source code of every component is available:\n"
        "\n"
        f"- of {NAME}: its source repository at commit {args.commit}, from the\n"
        "  publisher of this release. The same commit and the same packages build this\n"
        "  executable again byte for byte (see \"Releasing\" in the repository's README).\n"
        "- of each Debian package below: its source package at the version named, from\n"
        "  Debian's archive and its permanent snapshot archive, for example\n"
        "    apt-get source glibc=VERSION\n"
        "    https://snapshot.debian.org/package/SOURCE/VERSION/\n"
        "\n"
        "The GNU C Library is licensed under the GNU Lesser General Public License 2.1 or\n"
        "later, and this executable is linked with it statically. To run the provider with a\n"
        "modified C Library (or any other library below), relink it: on Debian 12, check out\n"
        f"the commit above, install the build's packages (scripts/setup.sh), put the modified\n"
        "library's archive (for example libc.a) in place of Debian's or first on the linker's\n"
        "search path, and build with `make build-release` (for arm64, `make\n"
        "build-release-arm64`). The link command and its inputs are in the build folder's\n"
        f"build.ninja and src/{NAME}.map. The provider's source is available under\n"
        f"{license_id}, so this is possible for every modification the licences allow.\n")
    out.append(rule)
    out.append("COMPONENTS LINKED IN\n")
    for p in packages:
        archives = ", ".join(sorted({os.path.basename(f["path"]) for f in p["files"]}))
        out.append(f"- {p['package']} {p['version']} ({p['arch']}), source package "
                   f"{p['source']} {p['source_version']}: {p['license']}; linked: {archives}")
    out.append("")
    out.append("Built with: " + "; ".join(
        f"{t['package']} {t['version']} ({t['role']})" for t in tools) + "\n")
    for p in packages:
        out.append(rule)
        out.append(f"{p['package']} {p['version']} (source package {p['source']} "
                   f"{p['source_version']})")
        out.append(f"Licence: {p['license']}")
        out.append(f"Source: apt-get source {p['source']}={p['source_version']}")
        out.append(f"        https://snapshot.debian.org/package/{p['source']}/"
                   f"{p['source_version']}/")
        out.append(f"Copyright file: {p['copyright_path']}\n")
        out.append(p["copyright"].rstrip("\n") + "\n")
    # The copyright files name the full licence texts by their place on a Debian system; off
    # Debian they must travel with the executable.
    named = set()
    for p in packages:
        named.update(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+[A-Za-z0-9+])",
                                p["copyright"]))
    texts = {os.path.realpath(os.path.join("/usr/share/common-licenses", n)) for n in named}
    for path in sorted(texts):
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        out.append(rule)
        out.append(f"The licence text that the notices above name as {path}:\n")
        out.append(text.rstrip("\n") + "\n")
    with open(args.notices, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def verify(args):
    snap = None
    if args.snapshot:
        with open(args.snapshot, encoding="utf-8") as f:
            snap = json.load(f)
    now = installed_packages()
    problems = []
    for bom_path in args.bom:
        with open(bom_path, encoding="utf-8") as f:
            bom = json.load(f)
        inputs = []
        for c in bom["components"]:
            props = c.get("properties", [])
            get = lambda n: [p["value"] for p in props if p["name"] == n]
            qualified = get("debian:package")[0] + ":" + get("debian:architecture")[0]
            files = [v.rsplit(" ", 1) for v in get("tidewarden:linked_file_sha256")]
            inputs.append((qualified, c["version"], files))
        for t in bom["metadata"]["tools"]["components"]:
            arch = re.search(r"[?&]arch=([^&]+)", t["purl"]).group(1)
            path = [p["value"] for p in t["properties"] if p["name"] == "tidewarden:path"][0]
            inputs.append((t["name"] + ":" + arch, t["version"], [(path, t["hashes"][0]["content"])]))
        for qualified, version, files in inputs:
            if now.get(qualified) != version:
                problems.append(f"{bom_path}: {qualified} is {now.get(qualified, 'not installed')}"
                                f" on this system, the bill of materials names {version}")
            if snap and snap["packages"].get(qualified) != version:
                problems.append(f"{bom_path}: {qualified} was "
                                f"{snap['packages'].get(qualified, 'not installed')} when the "
                                f"build began, {version} at the link")
            for path, digest in files:
                if not os.path.exists(path):
                    problems.append(f"{bom_path}: {path} ({qualified}) is gone")
                elif sha256(path) != digest:
                    problems.append(f"{bom_path}: {path} ({qualified}) changed since the link")
    if problems:
        fail("inputs of the release changed:\n  " + "\n  ".join(problems))
    print(f"release: the inputs of {len(args.bom)} bill(s) of materials are unchanged")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("snapshot")
    s.add_argument("out")
    d = sub.add_parser("describe")
    for name in ("build-dir", "executable", "platform", "version", "commit", "license",
                 "snapshot", "notices", "bom"):
        d.add_argument("--" + name, required=True)
    d.add_argument("--epoch", type=int, required=True)
    d.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    v = sub.add_parser("verify")
    v.add_argument("--snapshot")
    v.add_argument("bom", nargs="+")
    args = parser.parse_args()
    {"snapshot": snapshot, "describe": describe, "verify": verify}[args.command](args)


if __name__ == "__main__":
    main()
