"""The stand-in note validator, standard library only: the bridge asks it
whether a projection it built is one the application will take, so that a
fault in the bridge becomes a refusal instead of a line the parent drops."""

import hashlib

CLAIM_TYPES = ("summary", "decision", "action", "proposal", "question", "point")


def _sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _claim_text_ok(text):
    if not isinstance(text, str) or not text:
        return False
    for c in text:
        o = ord(c)
        if o <= 0x1F or 0x7F <= o <= 0x9F or o in (0x2028, 0x2029):
            return False
    return True


def valid_projection(projection, texts):
    for ordinal, claim in enumerate(projection["claims"]):
        if claim["claim_ordinal"] != ordinal or claim["claim_type"] not in CLAIM_TYPES:
            return False
        if not _claim_text_ok(claim["claim"]) or claim["claim_sha256"] != _sha(claim["claim"]):
            return False
        locators = claim["locators"]
        if not 1 <= len(locators) <= 3:
            return False
        keys = [(l["turn"], l["start"], l["end"], l["text_sha256"]) for l in locators]
        if any(a >= b for a, b in zip(keys, keys[1:])):
            return False
        for turn, start, end, digest in keys:
            if turn >= len(texts) or not 0 <= start < end <= len(texts[turn]):
                return False
            if _sha(texts[turn][start:end]) != digest:
                return False
    return True
