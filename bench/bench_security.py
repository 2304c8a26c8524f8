"""The security scan's costs and recall beside detect-secrets, for compare.py.

  scan at span end: what scanning adds to a typical span handed over by a
  korvanta.span block (paired rounds, scan on against scan off);
  texts: korvanta.scan over lines of prompt-like text with planted credentials
  against detect-secrets (its default plugins) scanning the same lines, per
  line; and recall: every planted credential detect-secrets finds must be
  found by korvanta too.
"""

from __future__ import annotations

import random
import statistics
import string
import time
from typing import Any

FILLER = "Summarise the quarterly report for the board, with the main risks first and the figures after.\n"


def _rand(alphabet: str, n: int, rng: random.Random) -> str:
    return "".join(rng.choice(alphabet) for _ in range(n))


def planted_lines(rng: random.Random) -> list[str]:
    """One credential per line, in the forms the two scanners know."""
    al, an, hx = string.ascii_letters, string.ascii_letters + string.digits, "0123456789abcdef"
    b64 = an + "+/"
    return [
        f"aws_access_key_id = AKIA{_rand(string.ascii_uppercase + '234567', 16, rng)}",
        f"export GITHUB_TOKEN=ghp_{_rand(an, 36, rng)}",
        f"slack: xoxb-{_rand(string.digits, 12, rng)}-{_rand(string.digits, 12, rng)}-{_rand(an, 24, rng)}",
        f"stripe_key = 'sk_live_{_rand(an, 24, rng)}'",
        "-----BEGIN RSA PRIVATE KEY-----",
        "token: eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
        + _rand(an + "-_", 43, rng),
        f"db = postgres://admin:{_rand(an, 14, rng)}@db.internal:5432/app",
        f"//registry.npmjs.org/:_authToken=npm_{_rand(an, 36, rng)}",
        f"OPENAI_API_KEY=sk-proj-{_rand(an, 48, rng)}",
        f"sendgrid = SG.{_rand(an + '-_', 22, rng)}.{_rand(an + '-_', 43, rng)}",
        f"twilio = SK{_rand(hx, 32, rng)}",
        f"mailchimp = {_rand(hx, 32, rng)}-us12",
        f"square = sq0atp-{_rand(an + '-_', 22, rng)}",
        f"pypi = pypi-AgEIcHlwaS5vcmc{_rand(an + '-_', 70, rng)}",
        f"gitlab = glpat-{_rand(an + '-_', 20, rng)}",
        f"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey={_rand(b64, 86, rng)}==",
        f'password = "{_rand(an + "!#%", 24, rng)}"',
        f"telegram = {rng.randrange(10**8, 10**9)}:AA{_rand(an + '-_', 33, rng)}",
    ]


def corpus(lines: int, seed: int = 7) -> tuple[list[str], set[int]]:
    """`lines` lines of filler with planted credentials spread through them;
    the indices of the planted lines."""
    rng = random.Random(seed)
    out: list[str] = []
    planted: set[int] = set()
    while len(out) < lines:
        for line in planted_lines(rng):
            out.extend([FILLER.strip()] * 9)
            planted.add(len(out))
            out.append(line)
    return out[:lines], {i for i in planted if i < lines}


def _korvanta_findings(line: str) -> list[dict[str, Any]]:
    import korvanta

    span = korvanta.DURUraTracer().start_span("bench", "", "")
    span.set_prompt(line)
    return [f for f in korvanta.scan(span) if f["finding_type"] == "credential"]


def _detect_secrets_lines(lines: list[str]) -> tuple[set[int], float]:
    """The lines detect-secrets reports, scanning them as a file does (its
    default plugins and filters), and its time per line."""
    import os
    import tempfile

    from detect_secrets import SecretsCollection
    from detect_secrets.settings import default_settings

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "prompts.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        with default_settings():
            secrets = SecretsCollection()
            start = time.perf_counter_ns()
            secrets.scan_file(path)
            elapsed = time.perf_counter_ns() - start
        found = {secret.line_number - 1 for _, secret in secrets}
    return found, elapsed / len(lines)


def measure(rounds: int = 15, lines: int = 2000) -> dict[str, Any]:
    import korvanta

    text_lines, planted = corpus(lines)
    # detect-secrets, line by line
    ds_found, ds_ns = _detect_secrets_lines(text_lines)
    # korvanta over the same lines, one span's prompt per line (as detect-secrets sees them)
    tracer = korvanta.DURUraTracer()
    spans = []
    for line in text_lines:
        span = tracer.start_span("bench", "", "")
        span.set_prompt(line)
        spans.append(span)
    samples = []
    for _ in range(3):
        start = time.perf_counter_ns()
        for span in spans:
            korvanta.scan(span)
        samples.append((time.perf_counter_ns() - start) / len(spans))
    k_ns = statistics.median(samples)
    k_found = {i for i, line in enumerate(text_lines) if _korvanta_findings(line)}
    # Recall on what was planted: detect-secrets' other reports on the filler
    # (its entropy plugins) are not credentials.
    missed = sorted((ds_found & planted) - k_found)

    # What scanning adds at a span's end: paired rounds, scan on and off.
    from compare import ACTIONS, PROMPT, RESPONSE, TAGS

    def block() -> None:
        with korvanta.span("chat_completion", provider="openai", model="gpt-4") as s:
            s.set_prompt(PROMPT)
            for key, value in TAGS:
                s.add_tag(key, value)
            for kind, name, arguments, result, duration in ACTIONS:
                korvanta.report_action(s, kind, name, arguments=arguments, result=result, duration_ms=duration)
            s.set_response(RESPONSE)

    per_round = 2000
    differences = []
    for _ in range(rounds):
        timings = {}
        for scan in (True, False):
            korvanta.setup(tracer=tracer, scan=scan)
            start = time.perf_counter_ns()
            for _ in range(per_round):
                block()
            timings[scan] = (time.perf_counter_ns() - start) / per_round
        differences.append(timings[True] - timings[False])
    korvanta.setup()
    return {
        "scan at span end (ns)": statistics.median(differences),
        "korvanta per line (ns)": k_ns,
        "detect-secrets per line (ns)": ds_ns,
        "planted": len(planted),
        "detect-secrets found": len(ds_found & planted),
        "korvanta found": len(k_found & planted),
        "found by detect-secrets only": [text_lines[i] for i in missed],
    }


def rows_and_checks(results: dict[str, Any]) -> tuple[list[tuple[str, float, str, float | None]], list[tuple[str, bool]]]:
    k, d = results["korvanta per line (ns)"], results["detect-secrets per line (ns)"]
    rows = [
        ("scan at span end, typical span (scan on - off)", results["scan at span end (ns)"], "us", None),
        ("korvanta.scan per line", k, "us", None),
        ("detect-secrets per line (a file of the same lines)", d, "us", d / k),
        ("planted credentials found by korvanta", results["korvanta found"], "n", None),
        ("planted credentials found by detect-secrets", results["detect-secrets found"], "n", None),
    ]
    for line in results["found by detect-secrets only"]:
        print(f"  found by detect-secrets only: {line[:80]}")
    checks = [
        ("scan of a typical span at most 2 us", results["scan at span end (ns)"] <= 2000),
        ("at least 100x faster than detect-secrets on the same lines", d >= 100 * k),
        ("every credential detect-secrets finds is found", not results["found by detect-secrets only"]),
    ]
    return rows, checks


if __name__ == "__main__":
    result = measure()
    rows, checks = rows_and_checks(result)
    for row in rows:
        print(row)
    for check in checks:
        print(check)
