"""Star loads whose star point is a node of its own that nothing earths, on a 230 V four-wire source
(its bound 690 V). Where no load flow lies near the potential a solve stops at, the solve is
refused or stops at its limit, whatever the law by which the currents vanish far out (as 1/|U|^3,
with a constant current beside, an exponential cut-off) or the dip a loose tolerance stops in.
Load flows that do lie beyond the bound (a double root, a curve of near-solutions, one reached from
a loose state a few times nearer) converge at every tolerance."""

import math

import numpy as np
import pytest
from random_networks import Law, apply_updates, check
from windings import Net

A = np.exp(-2j * np.pi / 3) ** np.arange(3)
BOUND = 690.0
TOLERANCES = (1e-9, 1e-4, 1e-2, 1e-1)
SOLVERS = {
    "newton": lambda cy, network: cy.CyNewton(network, True),
    "goldstein": lambda cy, network: cy.CyNewtonGoldstein(network, False, 0.1, 0.9, True),
}


def star(feed, loads, earth=None, start=0, grid=1.0):
    """The source at `grid` of 230 (1, a, a^2) V, its neutral held at zero; `feed` "direct", "line"
    (0.1 + 0.05j ohm a phase) or "dyn11" (a 20 kV source through a 400 kVA Dyn11 unit); star loads
    (class, values, extra constructor arguments) on its phases, their star point a bus of its own
    starting at `start` V; `earth`: an admittance (S) from the star point to an earthed bus.
    (net, the star point's bus, the loads)."""
    net = Net()
    if feed == "dyn11":
        mv = net.source(20e3 / math.sqrt(3) * A * grid)
        phases = net.winding("CyThreePhaseTransformer", [3, 4, "D", "y", 0.0046 + 0.0153j, 6.7e-7 - 3.3e-6j,
                                                          400 / math.sqrt(3) / 20e3, 11], mv, 3,
                             [*(230 * A * np.exp(-11j * math.pi / 6)), 0])
    else:
        phases = net.source(230 * A * grid)
        if feed == "line":
            near, phases = phases, net.bus(list(230 * A))
            line = net.add("CySimplifiedLine", [3, np.diag([0.1 + 0.05j] * 3).ravel()], 6, 3)
            net.side(line, near, [(k, k) for k in range(3)], True)
            net.side(line, phases, [(k, k) for k in range(3)], False)
    point = net.bus([start])
    added = []
    for cls, values, *extra in loads:
        load = net.add(cls, [4, np.array(values, dtype=complex), *extra], 4)
        net.connect(phases, load, [(k, k) for k in range(3)])
        net.connect(point, load, [(0, 3)])
        added.append(load)
    if earth is not None:
        electrode = net.bus([0])
        net.earth(electrode, 0)
        y = net.add("CyAdmittanceLoad", [2, np.array([earth], dtype=complex)], 2)
        net.connect(point, y, [(0, 0)])
        net.connect(electrode, y, [(0, 1)])
    return net, point, added


def cut_off(alpha):
    """A production cut off above 250 V of the phase voltage, the softer the smaller alpha."""
    return Law(("p_max_u_production", 210, 220, 240, 250, alpha, 1e-4), ("constant", 0, 0, 0, 0, 1, 1e-4),
               ("euclidean", 1000, 1e-4), 3000, 0, 0)


def double_root(z, a=20.0, split=0.0):
    """Powers whose star point, fed directly, solves a (U - z1)(U - z2) = 0 with z1, z2 = z -+ split / 2:
    their sum is a, and sum S_i U_i, sum S_i / U_i fix the two roots."""
    z1, z2 = z - split / 2, z + split / 2
    moments = [a, -a * (z1 + z2) / 230, a * z1 * z2 / 230**2]  # sum_i S_i a_i^k, k = 0, 1, 2
    return [sum(m * A[i] ** -k for k, m in enumerate(moments)) / 3 for i in range(3)]


def near_solutions(q=(1000, 1010, 990), b=1e-4, **kw):
    """Inductive star loads on a capacitive earth: the balance nearly vanishes on the circle |U|^2 =
    sum Q / b, where the small differences between the phases pick the load flows."""
    return star(kw.pop("feed", "direct"), [("CyPowerLoad", 1j * np.array(q, dtype=float))], earth=1j * b, **kw)


# name: a network built as star() returns it. None of them has a load flow beyond the bound.
RUN_AWAYS = {
    # sum S_i = sum S_i U_i = 0: the star point's balance falls as 1/|U|^3, no load flow at all
    "1/|U|^3, fed directly": lambda: star("direct", [("CyPowerLoad", 3000 * A)]),
    "1/|U|^3, behind a line": lambda: star("line", [("CyPowerLoad", 3000 * A)]),
    "1/|U|^3, behind a Dyn11 unit": lambda: star("dyn11", [("CyPowerLoad", 3000 * A)]),
    "1/|U|^3 beside a constant current, the source at 0.3": lambda: star(
        "line", [("CyPowerLoad", 3000 * A), ("CyCurrentLoad", [5, -2.5, -2.5])], grid=0.3),
    "an exponential cut-off": lambda: star(
        "line", [("CyFlexibleLoad", [-3000, -1000, -2000], [cut_off(0.5)] * 3)]),
    "a sharper cut-off": lambda: star(
        "direct", [("CyFlexibleLoad", [-3000, -1000, -2000], [cut_off(5.0)] * 3)]),
    # two loads pulling against one another: their currents balance far out, each of them 1/|U|
    "a consumption and a production on one star point": lambda: star(
        "line", [("CyPowerLoad", 3000 * np.array([1, 1.2, 0.8])), ("CyPowerLoad", -2999 * np.array([1, 1.2, 0.8]))]),
    # a trough of the balance at 55 kV; the load flows at 50 to 70 V
    "reactive loads earthed through a megohm": lambda: star(
        "direct", [("CyPowerLoad", [1000j, 1100j, 900j])], earth=1e-6),
    "productions earthed through a megohm reactor": lambda: star(
        "direct", [("CyPowerLoad", [-1000, -1200, -800])], earth=-1e-6j),
}
# What Newton-Goldstein finds (V): the load flow within the bound.
FOUND = {"an exponential cut-off": 100.8, "reactive loads earthed through a megohm": 50.75,
         "productions earthed through a megohm reactor": 69.27}


def star_potential(built, point):
    return abs(built.elements[point].get_potentials(1)[0])


def left_as_solved(solver, built):
    """Whether the variables and every port current are what the solve ended at: a solve of no
    iteration at a tolerance no state meets computes the currents there and judges nothing."""
    state = solver.get_variables()
    currents = [e.get_currents(spec.n) for e, spec in zip(built.elements, built.spec.elements)]
    assert solver.solve_load_flow(0, -1.0)[0] == 0
    return np.array_equal(solver.get_variables(), state) and all(
        np.array_equal(e.get_currents(spec.n), c) for e, spec, c in zip(built.elements, built.spec.elements, currents))


def outcome(cy, solver, built, point, kind, tolerance):
    """'refused', 'limit', or the star point's potential once converged, the load flow checked."""
    try:
        done, error = solver.solve_load_flow(100, tolerance)
    except RuntimeError as refusal:
        assert str(refusal).startswith("1 The potential of the node of port 0 of the bus at position")
        return "refused"
    if not error <= tolerance:
        return "limit"
    assert check(built, kind, tolerance) == []
    return star_potential(built, point)


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", RUN_AWAYS)
def test_no_run_away_converges_beyond_the_bound(cy, name, kind):
    """Fresh, and in place from the loads balanced (each phase the mean, or the mean magnitude), whose
    star point then stays near zero."""
    for tolerance in TOLERANCES:
        net, point, loads = RUN_AWAYS[name]()
        built = net.built(cy)
        fresh = outcome(cy, SOLVERS[kind](cy, built.network), built, point, kind, tolerance)
        assert fresh in ("refused", "limit") or fresh <= BOUND, (tolerance, fresh)
        if kind == "goldstein" and name in FOUND:
            assert abs(fresh - FOUND[name]) < 0.01 * FOUND[name] + 100 * tolerance

        net, point, loads = RUN_AWAYS[name]()
        values = {k: net.spec.elements[k].args[1] for k in loads}
        for k in loads:
            mean = np.mean(values[k])
            net.spec.elements[k].args[1] = np.full(3, mean if abs(mean) > 1 else np.abs(values[k]).mean())
        built = net.built(cy)
        solver = SOLVERS[kind](cy, built.network)
        assert solver.solve_load_flow(100, 1e-9)[1] <= 1e-9 and star_potential(built, point) < 1
        apply_updates(net.spec, built, [("element", k, [values[k]], False) for k in loads])
        in_place = outcome(cy, solver, built, point, kind, tolerance)
        assert in_place in ("refused", "limit") or in_place <= BOUND, (tolerance, in_place)


# name: (network, the star point's true potential (V), the solvers that reach it from the start)
LOAD_FLOWS = {
    "a double root at 5 kV": (lambda: star("direct", [("CyPowerLoad", double_root(5000))]), 5000, ("newton",)),
    "a double root at 5 kV, started at 4 kV": (
        lambda: star("direct", [("CyPowerLoad", double_root(5000))], start=4000), 5000, tuple(SOLVERS)),
    "a double root split by 50 V": (
        lambda: star("direct", [("CyPowerLoad", double_root(5000, split=50))]), 4975, ("newton",)),
    "a nearly double root behind a line": (
        lambda: star("line", [("CyPowerLoad", double_root(5000))]), 4890, tuple(SOLVERS)),
    "a curve of near-solutions": (near_solutions, 5478, ("newton",)),
    "a curve of near-solutions, started at 8 kV": (lambda: near_solutions(start=8000), 5477, ("newton",)),
    "a curve of near-solutions behind a Dyn11 unit, started at 3 kV": (
        lambda: near_solutions(q=(1000, 1010, 990), feed="dyn11", start=3000), 5477, ("newton",)),
}


@pytest.mark.parametrize("name", LOAD_FLOWS)
def test_load_flows_beyond_the_bound_converge(cy, name):
    """At every tolerance, 1 A included; a loose state may lie up to a few times nearer than the load
    flow, or further. The steps that judge it leave the variables and the currents as they were."""
    build, true, kinds = LOAD_FLOWS[name]
    for kind in kinds:
        for tolerance in (*TOLERANCES, 1.0):
            net, point, loads = build()
            built = net.built(cy)
            solver = SOLVERS[kind](cy, built.network)
            done, error = solver.solve_load_flow(100, tolerance)
            assert done < 100 and error <= tolerance and check(built, kind, tolerance) == []
            u = star_potential(built, point)
            assert true / 4 <= u <= true * 4
            if tolerance == 1e-9:
                assert abs(u - true) < 1e-3 * true  # a double root is found to about sqrt(rounding)
            assert left_as_solved(solver, built)


def test_a_loose_stop_far_from_the_load_flow_is_refused_with_its_advice(cy):
    """Behind 100 kiloohm of capacitive earth the load flows lie at 17.3 kV: a star point started at
    3 kV meets 1 A at once, and Newton's steps from there settle 5.8 times further out."""
    for kind, other in (("newton", "Newton-Goldstein"), ("goldstein", "Newton")):
        net, point, _ = near_solutions(q=(1000, 1100, 900), b=1e-5, start=3000)
        built = net.built(cy)
        solver = SOLVERS[kind](cy, built.network)
        with pytest.raises(RuntimeError) as refusal:
            solver.solve_load_flow(100, 1.0)
        assert str(refusal.value) == (
            "1 The potential of the node of port 0 of the bus at position 3 stopped at 3e+03 V, far beyond what the "
            "sources give, only because the tolerance let the solve stop away from the load flow: Newton's steps from "
            f"there settle on one at 1.73e+04 V. Tighten the tolerance, or try {other}. ")
        if kind == "newton":  # tightened, from the refused state
            assert solver.solve_load_flow(100, 1e-9)[1] <= 1e-9
            assert abs(star_potential(built, point) - 17.3e3) < 50


@pytest.mark.parametrize("kind", SOLVERS)
def test_a_refusal_leaves_the_state_as_the_solve_ended_it(cy, kind):
    """The steps that judged it changed no bit of the variables or of a port current, and a solve
    again without a change refuses at once."""
    for name in ("1/|U|^3, behind a line", "an exponential cut-off", "reactive loads earthed through a megohm"):
        net, point, loads = RUN_AWAYS[name]()
        built = net.built(cy)
        solver = SOLVERS[kind](cy, built.network)
        tolerance = 1e-1 if "megohm" in name else 1e-4
        try:
            solver.solve_load_flow(100, tolerance)
        except RuntimeError as refusal:
            assert left_as_solved(solver, built)
            state = solver.get_variables()
            with pytest.raises(RuntimeError, match=str(refusal)[:60]):
                solver.solve_load_flow(100, tolerance)
            assert np.array_equal(solver.get_variables(), state)
        else:
            assert kind == "goldstein" and name in FOUND
