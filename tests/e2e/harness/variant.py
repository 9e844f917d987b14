"""Builds the app variant that the end-to-end tests run: bin/kelto compiled
against the loopback fixture sites.

    python3 -m harness.variant SOURCE_DIR VARIANT_DIR [BUILD_TYPE]

Makes the test certificate (for the IP address 127.0.0.1) when there is none
or it is about to expire, picks the sites' ports (the previous ones while they
are free, so a rerun rebuilds nothing), configures VARIANT_DIR with those
values and builds only the target `kelto`. Writes VARIANT_DIR/e2e-state.json
for the scenarios.
"""

import base64
import hashlib
import json
import os
import subprocess
import sys

from harness.sites import free_port

# The identity provider's account host in the variant: a reserved name, so
# that no test ever reaches the real one.
IDP_HOST = "accounts.google.invalid"
CERT_DAYS = 30


def run(argv, **kw):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stdout[-20000:] + r.stderr[-20000:])
        raise SystemExit(f"failed: {' '.join(argv)}")
    return r.stdout


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    fresh_enough = os.path.exists(cert) and os.path.exists(key) and subprocess.run(
        ["openssl", "x509", "-checkend", "86400", "-noout", "-in", cert],
        stdin=subprocess.DEVNULL, capture_output=True).returncode == 0
    if not fresh_enough:
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", str(CERT_DAYS), "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"])
    return cert, key


def spki_hash(cert):
    """The certificate's public-key hash as Chromium's
    --ignore-certificate-errors-spki-list wants it (base64 of SHA-256)."""
    pub = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert], capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, capture_output=True,
                         check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def main():
    source, variant = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    build_type = sys.argv[3] if len(sys.argv) > 3 else "RelWithDebInfo"
    os.makedirs(variant, exist_ok=True)
    state_path = os.path.join(variant, "e2e-state.json")
    previous = {}
    if os.path.exists(state_path):
        with open(state_path) as f:
            previous = json.load(f)

    cert, key = make_certificate(variant)
    ports = {}
    for name in ("builder", "staging", "product"):
        ports[name] = free_port(previous.get("ports", {}).get(name))
        # Three different ports even when the previous ones collide.
        while list(ports.values()).count(ports[name]) > 1:
            ports[name] = free_port()
    # One identifier per variant folder: runs of two checkouts (or the demo)
    # never share a single-instance socket.
    app_id = "ai.kelto.e2e.h" + hashlib.sha256(variant.encode()).hexdigest()[:8]
    settings = {
        "KELTO_URL": f"https://127.0.0.1:{ports['builder']}",
        "KELTO_BUILDER_HOST": f"127.0.0.1:{ports['builder']}",
        "KELTO_STAGING_HOST": f"127.0.0.1:{ports['staging']}",
        "KELTO_PRODUCT_SITE": f"https://127.0.0.1:{ports['product']}",
        "KELTO_IDP_HOSTS": IDP_HOST,
        "KELTO_APP_ID": app_id,
        "KELTO_TEST_CERT": cert,
    }
    build = os.path.join(variant, "build")
    run(["cmake", "-S", source, "-B", build, f"-DCMAKE_BUILD_TYPE={build_type}", "-DKELTO_E2E_VARIANT=ON"]
        + [f"-D{k}={v}" for k, v in settings.items()])
    jobs = os.environ.get("KELTO_E2E_BUILD_JOBS") or str(os.cpu_count() or 2)
    run(["cmake", "--build", build, "--target", "kelto", "-j", jobs])

    state = {
        "binary": os.path.join(build, "bin", "kelto"),
        "cert": cert,
        "key": key,
        "spki": spki_hash(cert),
        "ports": ports,
        "app_id": app_id,
        "idp_host": IDP_HOST,
        "settings": settings,
    }
    tmp = state_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f, indent=2)
    os.replace(tmp, state_path)
    print(f"e2e variant: {state['binary']} against {settings['KELTO_URL']} and {settings['KELTO_PRODUCT_SITE']}")


if __name__ == "__main__":
    main()
