"""Parts of a network with a small source of their own (a generator at rest, a source in series at
0 V), fed through windings by a larger one: every converged solve is a load flow, whatever the
tolerance, and neither a fresh solver nor one re-solved in place refuses one. An island beside them
stays refused at every tolerance."""

import cmath
import math
import random

import numpy as np
import pytest
from random_networks import Built, _gap, apply_updates, check
from windings import Net

ROTATION = np.exp(-2j * np.pi / 3) ** np.arange(3)
TOLERANCES = (1e-9, 1e-3, 1e-2, 1e-1)
KINDS = ("newton", "goldstein")
ISLAND_ADVICE = "Take the island out of the network or join it to a source. "


def series_source(series, power, island=False):
    """20 kV, a 20/10 kV unit, a 10 kV / 230 V unit to bus L; a single-phase source of `series` V in
    series between L's phase and D's phase, a closed switch joining their neutrals, a load of `power`
    VA at D: (net, the series source)."""
    net = Net()
    mv = net.source([20e3])
    mid = net.winding("CySingleTransformer", [2 + 8j, 1e-8, 0.5], mv, 2, [10e3, 0])
    low = net.winding("CySingleTransformer", [0.01 + 0.04j, 1e-7, 230 / 10e3], mid, 2, [230, 0])
    in_series = net.add("CyVoltageSource", [2, np.array([series], dtype=complex)], 2)
    far = net.bus([230, 0])
    net.connect(far, in_series, [(0, 0)])
    net.connect(low, in_series, [(0, 1)])
    neutral = net.add("CySwitch", [1], 2, 1)
    net.side(neutral, low, [(0, 1)], True)
    net.side(neutral, far, [(0, 1)], False)
    net.connect(far, net.load(far, [power]), [(0, 0), (1, 1)])
    if island:
        net.island(low, 0, 1, 230)
    return net, in_series


def lv_phases(clock):
    return 400 / math.sqrt(3) * ROTATION * cmath.exp(-1j * clock * math.pi / 6)


def diesel_beside_the_grid(fraction, island=False):
    """20 kV, YNyn0 to 10 kV, YNyn0 10/10 kV to a part with 1 MW, Dyn11 250 kVA to a 400 V part with
    90 kW and a four-wire diesel generator behind 0.01 + 0.1j ohm, at `fraction` of its voltage:
    (net, the diesel, the loads)."""
    net = Net()
    hv = net.source(20e3 / math.sqrt(3) * ROTATION)
    ten = [*(10e3 / math.sqrt(3) * ROTATION), 0]
    first = net.winding("CyThreePhaseTransformer", [4, 4, "Y", "y", 0.5 + 4j, 1e-8, 0.5, 0], hv, 4, ten)
    second = net.winding("CyThreePhaseTransformer", [4, 4, "Y", "y", 0.5 + 4j, 1e-8, 1.0, 0], first, 4, ten)
    loads = [net.load(second, [1e6 / 3] * 3)]
    net.connect(second, loads[0], [(k, k) for k in range(4)])
    k = 400 / (math.sqrt(3) * 10e3)
    lv = net.winding("CyThreePhaseTransformer", [3, 4, "D", "y", 0.01 + 0.04j, 1e-7, k, 11], second, 3,
                     [*lv_phases(11), 0])
    loads.append(net.load(lv, [30e3] * 3))
    net.connect(lv, loads[1], [(k, k) for k in range(4)])
    diesel = net.add("CyVoltageSource", [4, fraction * lv_phases(11)], 4)
    at = net.bus([*lv_phases(11), 0])
    net.connect(at, diesel, [(k, k) for k in range(4)])
    line = net.add("CySimplifiedLine", [4, np.diag([0.01 + 0.1j] * 4).ravel()], 8, 4)
    net.side(line, at, [(k, k) for k in range(4)], True)
    net.side(line, lv, [(k, k) for k in range(4)], False)
    if island:
        net.island(lv, 0, 3, lv_phases(11)[0])
    return net, diesel, loads


def solve(solver, tolerance):
    done, error = solver.solve_load_flow(100, tolerance)  # never refused
    assert done < 100 and error <= tolerance
    return error


def assert_load_flow(built, kind, tolerance):
    assert check(built, kind, tolerance) == []


CASES = {
    **{f"{fraction:g} of the diesel's voltage": (lambda f=fraction: diesel_beside_the_grid(f)[0])
       for fraction in (1, 0.05, 0.01, 1e-5, 0)},
    "0 V in series, 3 + 1j kVA": lambda: series_source(0.0, 3000 + 1000j)[0],
    "0.1 V in series, 20 + 5j kVA": lambda: series_source(0.1, 20e3 + 5e3j)[0],
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", CASES)
def test_a_small_own_source_refuses_no_load_flow(cy, name, kind):
    for tolerance in TOLERANCES:
        built = CASES[name]().built(cy)
        solver = built.solver(kind)  # kept: the elements read its values
        solve(solver, tolerance)
        assert_load_flow(built, kind, tolerance)


@pytest.mark.parametrize("kind", KINDS)
def test_a_diesel_stopped_in_a_time_series(cy, kind):
    """At full voltage, at rest, at rest with the loads halved: each step in place is a load flow and
    what a solver built afresh on the same values finds."""
    for tolerance in TOLERANCES:
        net, diesel, loads = diesel_beside_the_grid(1.0)
        built = net.built(cy)
        solver = built.solver(kind)
        full = net.spec.elements[diesel].args[1].copy()
        steps = [[("element", diesel, [full], False)],
                 [("element", diesel, [0 * full], False)],
                 [("element", i, [net.spec.elements[i].args[1] / 2], False) for i in loads]]
        for step in steps:
            apply_updates(net.spec, built, step)
            solve(solver, tolerance)
            assert_load_flow(built, kind, tolerance)
            fresh = Built(cy, net.spec)
            fresh_solver = fresh.solver(kind)  # kept: its elements read its values
            solve(fresh_solver, tolerance)
            assert _gap(built, fresh) <= 1e-3 + 1e2 * tolerance


@pytest.mark.parametrize("kind", KINDS)
def test_a_series_source_through_a_time_series(cy, kind):
    for tolerance in TOLERANCES:
        net, in_series = series_source(0.1, 20e3 + 5e3j)
        built = net.built(cy)
        solver = built.solver(kind)
        load = len(net.spec.elements) - 1
        for series, power in ((0.1, 20e3 + 5e3j), (0.0, 20e3 + 5e3j), (0.0, 3e3 + 1e3j), (0.5, 3e3 + 1e3j)):
            apply_updates(net.spec, built, [("element", in_series, [np.array([series], dtype=complex)], False),
                                            ("element", load, [np.array([power])], False)])
            solve(solver, tolerance)
            assert_load_flow(built, kind, tolerance)


ISLANDS = {
    "beside the diesel at rest": lambda: diesel_beside_the_grid(0.0, island=True)[0],
    "beside the diesel at full voltage": lambda: diesel_beside_the_grid(1.0, island=True)[0],
    "beside the series source": lambda: series_source(0.0, 3000 + 1000j, island=True)[0],
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", ISLANDS)
def test_an_island_beside_them_is_still_refused(cy, name, kind):
    for tolerance in TOLERANCES:
        built = ISLANDS[name]().built(cy)
        solver = built.solver(kind)
        with pytest.raises(RuntimeError, match=r"^1 The potential of the node of port 2 of the open switch at "
                                               r"position \d+ ran away to ") as refusal:
            solver.solve_load_flow(100, tolerance)
        assert str(refusal.value).endswith(ISLAND_ADVICE)


def many_generators(units, generators, rng):
    """20 kV, YNyn0 to 10 kV, and `units` Dyn11 units to 400 V parts with loads, one in
    units / generators with a generator of its own behind 0.01 + 0.1j ohm: (net, generators, loads)."""
    net = Net()
    hv = net.source(20e3 / math.sqrt(3) * ROTATION)
    mv = net.winding("CyThreePhaseTransformer", [4, 4, "Y", "y", 0.05 + 0.4j, 1e-8, 0.5, 0], hv, 4,
                     [*(10e3 / math.sqrt(3) * ROTATION), 0])
    k = 400 / (math.sqrt(3) * 10e3)
    found, loads = [], []
    for unit in range(units):
        lv = net.winding("CyThreePhaseTransformer", [3, 4, "D", "y", 0.01 + 0.04j, 1e-7, k, 11], mv, 3,
                         [*lv_phases(11), 0])
        loads.append(net.load(lv, [rng.uniform(5e3, 40e3) for _ in range(3)]))
        net.connect(lv, loads[-1], [(p, p) for p in range(4)])
        if unit % (units // generators) == 0:
            found.append(net.add("CyVoltageSource", [4, lv_phases(11)], 4))
            at = net.bus([*lv_phases(11), 0])
            net.connect(at, found[-1], [(p, p) for p in range(4)])
            line = net.add("CySimplifiedLine", [4, np.diag([0.01 + 0.1j] * 4).ravel()], 8, 4)
            net.side(line, at, [(p, p) for p in range(4)], True)
            net.side(line, lv, [(p, p) for p in range(4)], False)
    return net, found, loads


@pytest.mark.parametrize("kind", KINDS)
def test_generators_stopped_and_started_behind_many_units(cy, kind):
    """A day's steps in place on forty units: each generator at full voltage, stopped, at 30 % or
    all but stopped, the loads moving: every step a load flow."""
    for tolerance in (1e-1, 1e-3, 1e-9):
        rng = random.Random(5)
        net, generators, loads = many_generators(40, 10, rng)
        built = net.built(cy)
        solver = built.solver(kind)
        full = {g: net.spec.elements[g].args[1].copy() for g in generators}
        for _ in range(6):
            steps = [("element", g, [full[g] * rng.choice([1, 0, 0.3, 1e-5])], False) for g in generators]
            steps += [("element", i, [net.spec.elements[i].args[1] * rng.uniform(0.5, 1.5)], False) for i in loads]
            apply_updates(net.spec, built, steps)
            solve(solver, tolerance)
            assert_load_flow(built, kind, tolerance)
