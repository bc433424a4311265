"""What the python3 scenarios of the benches share: alternating pairs and their ratios."""
import statistics


def spread(values):
    """The median with the range, as the benches print a ratio."""
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def paired(rounds, warm_up, ours, reference):
    """(ours' values, reference's values, ratios ours/reference), the side that runs first
    alternating from pair to pair after `warm_up` pairs that count for nothing."""
    for _ in range(warm_up):
        ours()
        reference()
    a, b = [], []
    for i in range(rounds):
        if i % 2:
            y = reference()
            x = ours()
        else:
            x = ours()
            y = reference()
        a.append(x)
        b.append(y)
    return a, b, [x / y for x, y in zip(a, b)]
