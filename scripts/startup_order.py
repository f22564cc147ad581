#!/usr/bin/env python3
"""Writes the provider's function order for the release link (src/startup-order.txt).

Terraform starts the provider several times per command, and each start touches a few thousand
functions scattered over 5 MiB of code; the kernel maps code in 64 KiB windows, so a scattered
start maps most of it. lld puts the functions named in the order file first, in that order, so
the code a start and a session run sits in a few hundred contiguous pages.

The functions come from valgrind's callgrind. First those of a start as Terraform makes it, up
to the provider waiting for its first call (every process needs them); then those of one
session: Terraform applies, refreshes, renames and destroys a project and a token against a
sandbox served over HTTPS, most widely run first.

usage: startup_order.py --provider BINARY_WITH_SYMBOLS --sandbox SANDBOX [--terraform TF]
                        [--out FILE]

The provider binary must be the release link with its symbols (target
terraform-provider-tidewarden-symbols); `make startup-order` builds it and runs this.
"""
import argparse
import collections
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Terraform's handshake cookie: without it the provider refuses to start.
MAGIC_COOKIE = "d602bf8f470bc67ca7faa0386276bbdd4330efaf76d1a219cb4d6991ca9872b2"

HEADER = """\
# Functions the provider runs at start (first) and while serving (after), in the order the
# release link lays them out; written by scripts/startup_order.py (make startup-order).
# Names that no longer exist are ignored by the link; regenerate after large changes.
"""

CONFIG = """\
terraform {
  required_providers {
    tidewarden = { source = "tidewarden/tidewarden" }
  }
}

provider "tidewarden" {
  api_url   = "%(api_url)s"
  token_url = "%(token_url)s"
}

data "tidewarden_zones" "all" {}
data "tidewarden_organizations" "all" {}

resource "tidewarden_project" "p" {
  organization_id   = data.tidewarden_organizations.all.organizations[0].id
  name              = "%(name)s"
  availability_zone = data.tidewarden_zones.all.zones[0].name
}

resource "tidewarden_project_token" "t" {
  project_id = tidewarden_project.p.id
  rate_limit_per_hour = 120
}
"""


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def make_certificates(tmp):
    """A CA and a certificate for 127.0.0.1 signed by it, so the client verifies a real chain."""
    ca_key, ca = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.pem")
    key, csr, cert = (os.path.join(tmp, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(tmp, "ext.cnf")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", ca_key, "-out", ca, "-subj", "/CN=order CA", "-days", "1"], **quiet)
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as fh:
        fh.write("subjectAltName=IP:127.0.0.1\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "1", "-extfile", ext], **quiet)
    return ca, cert, key


def functions(path, binary):
    """The functions of `binary` that ran, from one callgrind output (name-compressed)."""
    objects, names, current, ran = {}, {}, None, set()
    with open(path, errors="replace") as fh:
        for line in fh:
            line = line.rstrip("\n")
            m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
            if m:
                kind, ident, name = m.groups()
                if name:
                    objects[ident] = name
                if kind == "ob":
                    current = objects.get(ident)
                continue
            m = re.match(r"^cfn=\((\d+)\) (.*)$", line)
            if m:
                names[m.group(1)] = m.group(2)
                continue
            m = re.match(r"^fn=\((\d+)\)(?: (.*))?$", line)
            if m:
                ident, name = m.groups()
                if name:
                    names[ident] = name
                if current == binary:
                    ran.add(names[ident])
    # Callgrind tells apart the contexts of one function with a "'N" suffix.
    return {re.sub(r"'\d+$", "", f) for f in ran if not f.startswith(("0x", "(below main)"))}


def start_profile(callgrind, provider, tmp):
    """The functions of one start with mutual TLS, until the provider idles waiting for calls."""
    key, cert = os.path.join(tmp, "host.key"), os.path.join(tmp, "host.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521",
         "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "1"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert) as fh:
        pem = fh.read()
    out = os.path.join(tmp, "start.cg")
    env = dict(os.environ, PLUGIN_CLIENT_CERT=pem, PLUGIN_PROTOCOL_VERSIONS="6",
               TF_PLUGIN_MAGIC_COOKIE=MAGIC_COOKIE, PLUGIN_MIN_PORT="10000",
               PLUGIN_MAX_PORT="25000")
    proc = subprocess.Popen(callgrind + ["--callgrind-out-file=" + out, provider],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    if not proc.stdout.readline():
        sys.exit("startup_order: the provider wrote no handshake line")
    time.sleep(3)  # under valgrind: until every thread a start begins is running
    proc.terminate()
    proc.wait(30)
    found = functions(out, provider)
    if not found:
        sys.exit("startup_order: the start profile is empty")
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--provider", required=True)
    ap.add_argument("--sandbox", required=True)
    ap.add_argument("--terraform", default=shutil.which("terraform") or "/usr/local/bin/terraform")
    ap.add_argument("--out", default="src/startup-order.txt")
    a = ap.parse_args()
    for tool in ("valgrind", "openssl"):
        if shutil.which(tool) is None:
            sys.exit("startup_order: %s is needed (apt-get install %s)" % (tool, tool))
    provider = os.path.realpath(a.provider)
    tmp = tempfile.mkdtemp(prefix="startup-order-")
    sandbox = None
    try:
        ca, cert, key = make_certificates(tmp)
        sandbox = subprocess.Popen([a.sandbox, "--port", "0", "--tls-cert", cert, "--tls-key", key],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = sandbox.stdout.readline()
        api_url = re.search(r"api_url=(https://\S+)", first)
        token_url = re.search(r"token_url=(https://\S+)", first)
        if not api_url or not token_url:
            sys.exit("startup_order: unexpected sandbox line: %r" % first)

        plugins = os.path.join(tmp, "plugins")
        os.makedirs(plugins)
        wrapper = os.path.join(plugins, "terraform-provider-tidewarden")
        profiles = os.path.join(tmp, "profiles")
        os.makedirs(profiles)
        callgrind = ["valgrind", "-q", "--tool=callgrind", "--demangle=no", "--dump-instr=no"]
        start = start_profile(callgrind, provider, tmp)
        with open(wrapper, "w") as fh:
            fh.write('#!/bin/sh\nexec %s --callgrind-out-file=%s/cg.%%p %s "$@"\n'
                     % (" ".join(callgrind), profiles, provider))
        os.chmod(wrapper, 0o755)
        cli = os.path.join(tmp, "cli.tfrc")
        with open(cli, "w") as fh:
            fh.write('provider_installation {\n  dev_overrides {\n'
                     '    "registry.terraform.io/tidewarden/tidewarden" = "%s"\n  }\n'
                     '  direct {}\n}\n' % plugins)
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        env = {k: v for k, v in os.environ.items() if not k.startswith("TF_")}
        env.update(TF_CLI_CONFIG_FILE=cli, CHECKPOINT_DISABLE="1", TF_IN_AUTOMATION="1",
                   SSL_CERT_FILE=ca, TIDEWARDEN_API_KEY="sandbox-key")
        values = {"api_url": api_url.group(1), "token_url": token_url.group(1)}
        steps = [({"name": "order"}, ["apply", "-auto-approve", "-input=false"]),
                 ({"name": "order"}, ["plan", "-input=false"]),
                 ({"name": "order-renamed"}, ["apply", "-auto-approve", "-input=false"]),
                 ({"name": "order-renamed"}, ["destroy", "-auto-approve", "-input=false"])]
        for change, args in steps:
            values.update(change)
            with open(os.path.join(work, "main.tf"), "w") as fh:
                fh.write(CONFIG % values)
            print("startup_order: terraform %s" % args[0], flush=True)
            run([a.terraform, "-chdir=" + work] + args, env=env, stdout=subprocess.DEVNULL)

        serving = collections.Counter()
        for path in glob.glob(os.path.join(profiles, "cg.*")):
            serving.update(functions(path, provider) - start)
        # The entry point is named by callgrind as the frame below main.
        order = ["_start"] + sorted(start)
        order += [f for f, _ in sorted(serving.items(), key=lambda kv: (-kv[1], kv[0]))]
        with open(a.out, "w") as fh:
            fh.write(HEADER)
            fh.write("".join(f + "\n" for f in order))
        print("startup_order: %d functions at start, %d more while serving -> %s"
              % (len(start), len(serving), a.out))
    finally:
        if sandbox:
            sandbox.send_signal(signal.SIGTERM)
            sandbox.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
