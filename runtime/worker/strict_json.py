"""JSON the worker reads must not name a key twice in one object: the standard
parser would silently keep the last value."""


def unique_keys(error):
    """An `object_pairs_hook` for json.loads that raises `error` on a repeated key."""

    def hook(pairs):
        result = {}
        for key, value in pairs:
            if key in result:
                raise error("key given twice: " + key)
            result[key] = value
        return result

    return hook
