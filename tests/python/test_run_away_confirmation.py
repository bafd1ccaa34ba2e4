"""Load flows whose potentials stand above what the sources and ratios alone give (a generator
stepping up through a unit whose two sides share an earthed neutral, a resonant bank, a feed that
reaches its part only around a ring of units) are load flows, at every tolerance, fresh and in
place; so is an earlier solver's own copy after a later solver took the network. Islands stay
refused, also where every source imposes 0 V."""

import math
from functools import partial

import numpy as np
import pytest
from random_networks import UPDATES, Built, _gap, apply_updates, check
from windings import Net

ROTATION = np.exp(-2j * np.pi / 3) ** np.arange(3)
TOLERANCES = (1e-9, 1e-4, 1e-2, 1e-1)
SOLVERS = {
    "newton": lambda cy, network: cy.CyNewton(network, True),
    "goldstein": lambda cy, network: cy.CyNewtonGoldstein(network, False, 0.1, 0.9, True),
}
ISLAND_ADVICE = "Take the island out of the network or join it to a source. "
HV = 20e3 / math.sqrt(3) * ROTATION
LV = 400 / math.sqrt(3) * ROTATION


def lv_phases(clock):
    return LV * np.exp(-1j * clock * math.pi / 6)


def line(net, near, near_ports, far, far_ports, z):
    """A line of z ohm on each conductor, from the ports near_ports of bus near to far_ports of far."""
    m = len(near_ports)
    branch = net.add("CySimplifiedLine", [m, np.diag([z] * m).ravel().astype(complex)], 2 * m, m)
    net.side(branch, near, list(enumerate(near_ports)), True)
    net.side(branch, far, list(enumerate(far_ports)), False)
    return branch


def cable(net, bus, ports, start, z, b):
    """A cable from the ports of bus to a new bus starting at start: z ohm on each conductor, b S to
    its earthed screen from each phase conductor (a neutral, the last of 2 or 4, none). The new bus."""
    m = len(ports)
    y = [1j * b] * m
    if m in (2, 4):
        y[-1] = 0
    branch = net.add("CyShuntLine", [m, np.diag(y).ravel(), np.diag([z] * m).ravel().astype(complex)], 2 * m + 1, m)
    net.side(branch, bus, list(enumerate(ports)), True)
    end = net.bus(start)
    net.side(branch, end, [(k, k) for k in range(m)], False)
    screen = net.add("CyGround", [], 1)
    net.connect(screen, branch, [(0, 2 * m)])
    net.connect(screen, net.add("CyPotentialRef", [], 1), [(0, 0)])
    return end


def earthed_through(net, bus, port, ohms):
    """Port of bus earthed through an electrode of `ohms`."""
    electrode = net.bus([0])
    net.earth(electrode, 0)
    line(net, bus, [port], electrode, [0], ohms)


def generator(net, bus, voltages, z):
    """A star source behind z ohm on each conductor, its neutral on the bus's last port: the source."""
    n = len(voltages) + 1
    source = net.add("CyVoltageSource", [n, np.array(voltages, dtype=complex)], n)
    terminals = net.bus([*voltages, 0])
    net.connect(terminals, source, [(k, k) for k in range(n)])
    line(net, terminals, range(n), bus, range(n), z)
    return source


def grid_behind_tie(net, bus, voltages, grid, z):
    """A grid of voltages x grid, its neutral held at zero, on the phases of bus through a weak tie of
    z ohm: the grid's source."""
    near = net.source(np.array(voltages, dtype=complex) * grid)
    line(net, near, range(len(voltages)), bus, range(len(voltages)), z)
    return near - 1  # Net.source adds the source, then its bus


def home_generator(grid, bonded=True, island=False):
    """A 10 kVA generator on a 120/240 V centre-tap service with a house load, backfeeding its
    7.2 kV lateral, the lateral's grid at `grid` of its voltage behind a weak tie, a cable on the
    lateral. bonded: the primary neutral and the centre tap one node, earthed through 5 ohm; else each
    held at zero."""
    net = Net()
    lateral = net.bus([7200, 0])
    tie = grid_behind_tie(net, lateral, [7200], grid, 8000 + 1600j)
    cable(net, lateral, [0, 1], [7200, 0], 0.5 + 0.4j, 1e-4)
    unit = net.add("CyCenterTransformer", [0.03 + 0.05j, 1e-6 - 5e-6j, 240 / 7200], 5, 2)
    net.side(unit, lateral, [(0, 0), (1, 1)], True)
    service = net.bus([120, -120, 0])
    net.side(unit, service, [(0, 0), (1, 1), (2, 2)], False)
    if bonded:
        net.connect(lateral, service, [(1, 2)])
        earthed_through(net, lateral, 1, 5.0)
    else:
        net.earth(lateral, 1)
        net.earth(service, 2)
    generator(net, service, [120, -120], 0.1 + 0.15j)
    net.connect(service, net.load(service, [1500 + 300j, 1200 + 200j]), [(0, 0), (1, 1), (2, 2)])
    if island:
        net.island(service, 0, 2, 120)
    return net, {"varies": tie}


def step_up(grid, from_lv=False, dyn11=False, island=False):
    """A 300 kVA generator on 400 V with 60 kW beside it, stepping up through a YNyn0 400 V / 20 kV
    unit whose star points are one node, earthed through 2 ohm; the 20 kV grid at `grid` of its
    voltage behind a weak tie, a cable on the 20 kV bus. from_lv: the unit declared from its 400 V
    side (k = 50, not 0.02). dyn11: a Dyn11 unit from the 20 kV bus to a second 400 V network, a
    street cable with 50 kW on two of its phases at the end."""
    net = Net()
    mv = net.bus([*HV, 0])  # port 3: the HV star point
    tie = grid_behind_tie(net, mv, HV, grid, 2000 + 300j)
    cable(net, mv, range(3), HV, 0.3 + 0.2j, 1e-4)
    lv = net.bus([*LV, 0])
    z2, ym = 0.004 + 0.015j, 2e-6 - 1e-5j  # on the 400 V and the 20 kV windings
    if from_lv:
        near, far, args = lv, mv, [4, 4, "Y", "y", z2 * 2500, ym * 2500, 50.0, 0]
    else:
        near, far, args = mv, lv, [4, 4, "Y", "y", z2, ym, 0.02, 0]
    unit = net.add("CyThreePhaseTransformer", args, 8, 4)
    net.side(unit, near, [(k, k) for k in range(4)], True)
    net.side(unit, far, [(k, k) for k in range(4)], False)
    net.connect(mv, lv, [(3, 3)])
    earthed_through(net, mv, 3, 2.0)
    generator(net, lv, LV, 0.01 + 0.05j)
    net.connect(lv, net.load(lv, [20e3 + 5e3j] * 3), [(k, k) for k in range(4)])
    if dyn11:
        second = net.winding("CyThreePhaseTransformer", [3, 4, "D", "y", 0.0046 + 0.0153j, 6.7e-7 - 3.3e-6j,
                                                         400 / math.sqrt(3) / 20e3, 11], mv, 3, [*lv_phases(11), 0])
        street = cable(net, second, range(4), [*lv_phases(11), 0], 0.1 + 0.05j, 2e-6)
        net.connect(street, net.load(street, [30e3 + 10e3j, 20e3 + 5e3j, 0]), [(k, k) for k in range(4)])
    if island:
        net.island(lv, 0, 3, LV[0])
    return net, {"varies": tie}


def single_phase_chain(grid, island=False):
    """Single-phase units 20 kV -> 10 kV -> 6.6 kV -> 400 V -> 230 V on one neutral conductor earthed
    through 1 ohm, a 200 kVA generator at 230 V with 30 kW beside it, the 20 kV grid at `grid` of
    its voltage behind a weak tie, its neutral on the same conductor; a cable on the 20 kV bus."""
    net = Net()
    levels = [20e3, 10e3, 6.6e3, 400, 230]
    buses = [net.bus([u, 0]) for u in levels]
    for bus in buses[1:]:
        net.connect(buses[0], bus, [(1, 1)])
    earthed_through(net, buses[0], 1, 1.0)
    source = net.add("CyVoltageSource", [2, np.array([20e3 * grid], dtype=complex)], 2)
    terminals = net.bus([20e3, 0])
    net.connect(terminals, source, [(0, 0), (1, 1)])
    net.connect(buses[0], terminals, [(1, 1)])
    line(net, terminals, [0], buses[0], [0], 2000 + 400j)
    cable(net, buses[0], [0, 1], [20e3, 0], 0.3 + 0.2j, 1e-4)
    for u1, u2, near, far in zip(levels, levels[1:], buses, buses[1:]):
        # 250 kVA units: 4 % short-circuit voltage, 1 % magnetising current
        args = [(0.25 + 1j) * 0.04 * u2**2 / 250e3, (0.2 - 1j) * 0.01 * 250e3 / u1**2, u2 / u1]
        unit = net.add("CySingleTransformer", args, 4, 2)
        net.side(unit, near, [(0, 0), (1, 1)], True)
        net.side(unit, far, [(0, 0), (1, 1)], False)
    generator(net, buses[-1], [230], 0.005 + 0.025j)
    net.connect(buses[-1], net.load(buses[-1], [30e3 + 10e3j]), [(0, 0), (1, 1)])
    if island:
        net.island(buses[-1], 0, 1, 230)
    return net, {"varies": source}


def resonance(q, island=False, ohms=50, generation=0):
    """A 230 V source, a series inductor of `ohms` and a capacitor bank of `ohms` tuned to 50 Hz, the
    inductor's resistance ohms / q: the bank stands at q x 230 V. A cable on the bank, and a generator
    of `generation` VA (a constant power) on it."""
    net = Net()
    supply = net.source([230])
    bank = net.bus([230, 0])
    net.earth(bank, 1)
    inductor = line(net, supply, [0], bank, [0], ohms / q + 1j * ohms)
    capacitor = net.add("CyAdmittanceLoad", [2, np.array([1j / ohms])], 2)
    net.connect(bank, capacitor, [(0, 0), (1, 1)])
    cable(net, bank, [0, 1], [230, 0], 0.2 + 0.08j, 1e-6)
    if generation:
        net.connect(bank, net.load(bank, [generation]), [(0, 0), (1, 1)])
    if island:
        net.island(supply, 0, 1, 230)
    return net, {"varies": inductor, "bank": (bank, q * 230)}


def ring(grid, island=False):
    """A ring of single-phase parts: a live 20 kV grid feeds a loaded 20 kV part through a 20/10 kV and
    a 10/20 kV unit in series; a second 20 kV feeder, its grid at `grid` of its voltage behind a weak
    tie, reaches that part first, through one 20/20 kV unit. A cable on the loaded part."""
    net = Net()
    live = net.source([20e3])
    middle = net.winding("CySingleTransformer", [2 + 8j, 1e-8, 0.5], live, 2, [10e3, 0])
    loaded = net.winding("CySingleTransformer", [8 + 32j, 1e-8, 2.0], middle, 2, [20e3, 0])
    other = net.bus([20e3, 0])
    net.earth(other, 1)
    dead = grid_behind_tie(net, other, [20e3], grid, 2000 + 400j)
    unit = net.add("CySingleTransformer", [8 + 32j, 1e-8, 1.0], 4, 2)
    net.side(unit, other, [(0, 0), (1, 1)], True)
    net.side(unit, loaded, [(0, 0), (1, 1)], False)
    net.connect(loaded, net.load(loaded, [100e3 + 30e3j]), [(0, 0), (1, 1)])
    cable(net, loaded, [0, 1], [20e3, 0], 0.3 + 0.2j, 1e-4)
    if island:
        net.island(loaded, 0, 1, 20e3)
    return net, {"varies": dead}


def feeder():
    """20 kV, a 20/10 kV unit, a 10 kV / 230 V unit, 3 + 1j kVA: (net, the source, the second unit)."""
    net = Net()
    mv = net.source([20e3])
    mid = net.winding("CySingleTransformer", [2 + 8j, 1e-8, 0.5], mv, 2, [10e3, 0])
    low = net.winding("CySingleTransformer", [0.01 + 0.04j, 1e-7, 230 / 10e3], mid, 2, [230, 0])
    net.connect(low, net.load(low, [3000 + 1000j]), [(0, 0), (1, 1)])
    return net, mv - 1, low - 1  # Net.source adds the source, Net.winding the unit, before the bus


def heater(volts, island, start=230):
    """A source of `volts`, a line from its bus to a 2 kW heater, the buses starting at `start` V;
    island: an open switch from the source's bus to an earthed bus with 2 + 0.5j kVA. (net, the
    source)."""
    net = Net()
    source = net.add("CyVoltageSource", [2, np.array([volts], dtype=complex)], 2)
    bus = net.bus([start, 0])
    net.connect(bus, source, [(0, 0), (1, 1)])
    net.earth(bus, 1)
    far = net.bus([start, 0])
    line(net, bus, [0, 1], far, [0, 1], 0.3 + 0.1j)
    net.connect(far, net.add("CyAdmittanceLoad", [2, np.array([2000 / 230**2 + 0j])], 2), [(0, 0), (1, 1)])
    if island:
        net.island(bus, 0, 1, 230, 2000 + 500j)
    return net, source


def solve(solver, tolerance):
    done, error = solver.solve_load_flow(100, tolerance)  # never refused
    assert done < 100 and error <= tolerance


def built_and_solver(cy, net, kind):
    built = net.built(cy)
    return built, SOLVERS[kind](cy, built.network)


def solved(cy, net, kind, tolerance):
    """(built, solver) once solved, the load flow checked."""
    built, solver = built_and_solver(cy, net, kind)
    solve(solver, tolerance)
    assert check(built, kind, tolerance) == []
    return built, solver


# name: (build(value, island=False), the case's value, where a series in place starts). build returns
# (net, marks): marks["varies"] is the element whose values `value` sets.
CASES = {
    "home generator, neutral and centre tap bonded": (partial(home_generator, bonded=True), 0.0, 1.0),
    "home generator, neutral and centre tap each held at zero": (partial(home_generator, bonded=False), 0.0, 1.0),
    "YNyn0 declared from its 20 kV side": (partial(step_up, from_lv=False), 0.0, 1.0),
    "YNyn0 declared from its 400 V side": (partial(step_up, from_lv=True), 0.0, 1.0),
    "YNyn0 from 400 V, a Dyn11 on to a second 400 V network": (partial(step_up, from_lv=True, dyn11=True), 0.0, 1.0),
    "single-phase units on one neutral": (single_phase_chain, 1e-5, 1.0),
    "resonant bank, Q = 20": (resonance, 20, 60),
    "resonant bank, Q = 60": (resonance, 60, 20),
    "ring fed the long way round": (ring, 0.0, 1.0),
}


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", CASES)
def test_a_true_load_flow_converges(cy, name, kind):
    build, value, _ = CASES[name]
    for tolerance in TOLERANCES:
        net, marks = build(value)
        built, _ = solved(cy, net, kind, tolerance)
        if "bank" in marks:
            bank, expected = marks["bank"]
            v = built.elements[bank].get_potentials(2)
            assert abs(abs(v[0] - v[1]) - expected) < 0.02 * expected


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", CASES)
def test_the_same_reached_in_place(cy, name, kind):
    """From the grid at full voltage (the other Q for the bank), one update in place: the load flow
    a solver built afresh on the same values finds."""
    build, value, start = CASES[name]
    for tolerance in TOLERANCES:
        net, marks = build(start)
        built, solver = solved(cy, net, kind, tolerance)
        moved = marks["varies"]
        target = build(value)[0].spec.elements[moved]
        new = [target.args[p] for p in UPDATES[target.cls][1]]
        apply_updates(net.spec, built, [("element", moved, new, False)])
        solve(solver, tolerance)
        assert check(built, kind, tolerance) == []
        fresh = Built(cy, net.spec)
        fresh_solver = SOLVERS[kind](cy, fresh.network)  # kept: its elements read its values
        solve(fresh_solver, tolerance)
        assert _gap(built, fresh) <= 1e-3 + 1e2 * tolerance


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", CASES)
def test_an_island_beside_them_is_refused(cy, name, kind):
    build, value, _ = CASES[name]
    for tolerance in TOLERANCES:
        _, solver = built_and_solver(cy, build(value, island=True)[0], kind)
        with pytest.raises(RuntimeError, match=r"^1 The potential of the node of port 2 of the open switch at "
                                               r"position \d+ ran away to ") as refusal:
            solver.solve_load_flow(100, tolerance)
        assert str(refusal.value).endswith(ISLAND_ADVICE)


@pytest.mark.parametrize("kind", SOLVERS)
def test_a_generator_on_a_resonant_bank_at_loose_tolerances(cy, kind):
    """Behind a bank of 1 kilohm a tenth of an ampere leaves the state hundreds of volts from the load
    flow (two of them, at 7.7 and 5 kV), and the correction there is a good share of the potential:
    no run-away all the same. The steps that tell so leave the state as it was."""
    for tolerance in (1e-9, 1e-1, 1.0):
        net, _ = resonance(12, ohms=1000, generation=-3190.29 + 204.97j)
        _, solver = solved(cy, net, kind, tolerance)
        state = solver.get_variables()
        assert solver.solve_load_flow(100, tolerance)[0] == 0
        assert np.array_equal(solver.get_variables(), state)


REBINDS = {  # what the later solver is given: (spec, source, unit) -> (element, its new values)
    "the 20 kV source at 0 V": lambda spec, source, unit: (source, [np.zeros(1, dtype=complex)]),
    "the 10 kV / 230 V ratio at 1e-3 of itself":
        lambda spec, source, unit: (unit, [*spec.elements[unit].args[:2], spec.elements[unit].args[2] * 1e-3]),
}


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", REBINDS)
def test_an_earlier_solver_is_judged_by_its_own_copy(cy, name, kind):
    """After a later solver took the network and was given other values, the earlier one re-solves
    its own unchanged copy: already solved."""
    for tolerance in TOLERANCES:
        net, source, unit = feeder()
        built, earlier = solved(cy, net, kind, tolerance)
        later = SOLVERS[kind](cy, built.network)  # kept: the elements follow it
        element, new = REBINDS[name](net.spec, source, unit)
        apply_updates(net.spec, built, [("element", element, new, False)])  # reaches the later solver only
        done, error = earlier.solve_load_flow(100, tolerance)
        assert done == 0 and error <= tolerance


OUTAGES = {  # the source's voltage, step by step in place
    "230 V": [230],
    "1e-5 V": [1e-5],
    "0 V": [0],
    "230 V, then 0 V in place": [230, 0],
}


def outage_steps(cy, kind, name, island, start=230):
    """The heater network through the steps of OUTAGES[name], in place: (built, solver) at each."""
    steps = OUTAGES[name]
    net, source = heater(steps[0], island, start)
    built, solver = built_and_solver(cy, net, kind)
    for step, volts in enumerate(steps):
        if step:
            apply_updates(net.spec, built, [("element", source, [np.array([volts], dtype=complex)], False)])
        yield built, solver


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", OUTAGES)
def test_an_island_is_refused_whatever_the_source_imposes(cy, name, kind):
    """In place, after the refused solve at 230 V, as a user would go on: no reset_inputs."""
    for tolerance in TOLERANCES:
        for _, solver in outage_steps(cy, kind, name, island=True):
            with pytest.raises(RuntimeError) as refusal:
                solver.solve_load_flow(100, tolerance)
            assert ISLAND_ADVICE in str(refusal.value)


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("start", (230, 0))
@pytest.mark.parametrize("name", [name for name, steps in OUTAGES.items() if steps[-1] == 0])
def test_every_source_at_0_v_without_an_island(cy, name, start, kind):
    """Also where the bus starts at 0 V: rounding leaves its potential at some 1e-14 V, where the
    correction is the whole potential, and that is no run-away."""
    for tolerance in TOLERANCES:
        for built, solver in outage_steps(cy, kind, name, island=False, start=start):
            solve(solver, tolerance)
            assert check(built, kind, tolerance) == []
        for e, element in zip(built.spec.elements, built.elements):
            assert np.abs(element.get_potentials(e.n)).max(initial=0) <= 1e-9


def unloaded(cls, args, volts, angle, start):
    """An earthed source of `volts` at `angle` and a single-phase unit (`cls`, `args`) to an earthed
    secondary bus with nothing on it, starting at `start` V."""
    net = Net()
    primary = net.source([volts * np.exp(1j * angle)])
    net.winding(cls, args, primary, 2, [start, 0])
    return net


def floating(offset):
    """A two-phase source whose neutral nothing earths, a line and a delta load, every bus started
    `offset` V above its potential: the level is free."""
    net = Net()
    phases = 230 * ROTATION[:2]
    source = net.add("CyVoltageSource", [3, phases], 3)
    near = net.bus([*(phases + offset), offset])
    net.connect(near, source, [(k, k) for k in range(3)])
    far = net.bus(phases + offset)
    branch = net.add("CySimplifiedLine", [2, np.array([0.2 + 0.05j, 0.02j, 0.02j, 0.2 + 0.05j])], 4, 2)
    net.side(branch, near, [(0, 0), (1, 1)], True)
    net.side(branch, far, [(0, 0), (1, 1)], False)
    net.connect(far, net.add("CyDeltaPowerLoad", [2, np.array([3000 + 500j, 0])], 2), [(0, 0), (1, 1)])
    return net


AT_THEIR_BOUND = {  # nothing on the node, or nothing that holds the level: load flows all the same
    "a unit's unloaded secondary, at its ratio": lambda: unloaded(
        "CySingleTransformer", [0.03 + 0.05j, 1e-7 - 1e-6j, 0.9732418194864201 + 0.30184085049469295j],
        35787.25980935497, -0.8502195137823234, 36466.2789 * 1.05 * np.exp(-0.8502195137823234j)),
    "a regulator's unloaded secondary, held at its limit": lambda: unloaded(
        "CySingleVoltageRegulator", [0.03 + 0.05j, 1e-7 - 1e-6j, 390.127 * 1.08, 0.05, 1000.0, 0.0], 390.127, 0.0,
        409.63 * 1.05),
    "a network that nothing earths, 100 kV above its potentials": lambda: floating(1e5),
}


@pytest.mark.parametrize("kind", SOLVERS)
@pytest.mark.parametrize("name", AT_THEIR_BOUND)
def test_nodes_at_their_bound_or_at_a_free_level_converge(cy, name, kind):
    """A free level's Jacobian is singular but for rounding, which may make it exactly singular on one
    machine: the solve is then refused as such, never as a run-away."""
    for tolerance in (*TOLERANCES, 1.0):
        built, solver = built_and_solver(cy, AT_THEIR_BOUND[name](), kind)
        try:
            solve(solver, tolerance)
        except RuntimeError as refusal:
            assert "nothing earths" in name and str(refusal).startswith("1 Decomposition failed, singular matrix")
            continue
        assert check(built, kind, tolerance) == []
