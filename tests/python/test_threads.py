"""A thread pool whose tasks each build and solve networks of their own, against the same tasks run
one after the other; and a busy solver's refusal of a call from a second thread."""

import sys
import sysconfig
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from support import PHASES, SOLVERS, carray

# A free-threaded interpreter that kept its GIL off after the import: the threads run at once.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and not getattr(sys, "_is_gil_enabled", lambda: True)()
GIL_REASON = "this interpreter has a global interpreter lock: its threads take turns in the module"


def radial_feeder(cy, buses, seed):
    """A star source (neutral held at zero), buses in a chain of four-conductor lines, on every bus
    an unbalanced star load of a kind taken in turn: (elements, [(load, update, base values)])."""
    source = cy.CyVoltageSource(4, carray(PHASES))
    earth = cy.CyPotentialRef()
    earth.connect(source, [(0, 3)])
    start = carray([*PHASES, 0])
    z = carray(np.diag([0.02 + 0.008j] * 4) + 0.003j * (1 - np.eye(4)))
    elements, loads, previous = [source, earth], [], source
    for k in range(buses):
        bus = cy.CyBus(4, start)
        if k == 0:
            bus.connect(source, [(c, c) for c in range(4)])
            elements.append(bus)
        else:
            line = cy.CySimplifiedLine(4, z)
            line.connect_side(previous, [(c, c) for c in range(4)], True)
            line.connect_side(bus, [(c, c) for c in range(4)], False)
            elements += [line, bus]
        shares = np.roll([1.0, 0.7, 1.3], k + seed)
        power = 2000 * shares * (1 + 0.3j)
        kind = (k + seed) % 3
        if kind == 0:
            load, update, base = cy.CyPowerLoad(4, carray(power)), "update_powers", power
        elif kind == 1:
            base = (power / PHASES).conj()
            load, update = cy.CyCurrentLoad(4, carray(base)), "update_currents"
        else:
            base = (power / PHASES / PHASES.conj()).conj()
            load, update = cy.CyAdmittanceLoad(4, carray(base)), "update_admittances"
        bus.connect(load, [(c, c) for c in range(4)])
        elements.append(load)
        loads.append((load, update, base))
        previous = bus
    return elements, loads


WORK = {
    "newton": lambda r: ("newton", "newton"),
    "goldstein": lambda r: ("goldstein", "goldstein"),
    "backward_forward": lambda r: ("backward_forward", "backward_forward"),
    "mix": lambda r: [("newton", "backward_forward"), ("backward_forward", "goldstein"), ("goldstein", "newton")][r % 3],
}


def task(cy, work, seed, rounds=3):
    """Rounds of: a new network, a solver solved, the loads updated in place and solved again, the
    Newton family's residuals, Jacobian and diagnosis read, the solver dropped, a second solver on the
    same network solved and dropped. Every number read, as bytes, and every refusal's message."""
    out = []

    def solve(solver, kind, elements):
        _, iterations, tolerance = SOLVERS[kind]
        try:
            out.append(solver.solve_load_flow(iterations, tolerance))
        except RuntimeError as e:
            out.append(str(e))
        for element in elements:
            if isinstance(element, cy.CyBus):
                out.append(element.get_potentials(4).tobytes())
            elif isinstance(element, cy.CyLoad):
                out.append(element.get_currents(4).tobytes())

    for r in range(rounds):
        elements, loads = radial_feeder(cy, 2 + (seed + r) % 5, seed)
        network = cy.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
        first, second = WORK[work](r)
        solver = SOLVERS[first][0](cy, network)
        solve(solver, first, elements)
        for load, update, base in loads:
            getattr(load, update)(carray(base * (1.05 + 0.05 * (seed % 3))))
        solve(solver, first, elements)
        if first != "backward_forward":
            out += [solver.get_residuals().tobytes(), solver.get_jacobian().tobytes(), solver.analyse_jacobian()]
        del solver
        solver = SOLVERS[second][0](cy, network)
        solve(solver, second, elements)
        del solver, network
    return out


def test_a_thread_pool_of_networks_gives_the_bits_of_one_thread(cy):
    tasks = [(work, seed) for seed in range(4) for work in WORK]
    alone = [task(cy, work, seed) for work, seed in tasks]
    start = threading.Barrier(8)

    def pooled(work, seed):
        try:
            start.wait(timeout=60)  # the first eight tasks begin together
        except threading.BrokenBarrierError:
            pass
        return task(cy, work, seed)

    with ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(lambda t: pooled(*t), tasks))
    for (work, seed), a, b in zip(tasks, alone, together):
        assert a == b, f"{work} task {seed}"
    assert not [x for a in alone for x in a if isinstance(x, str)], "every solve meets its tolerance"


def test_the_module_keeps_a_free_threaded_interpreter_free(cy):
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip(f"not a free-threaded interpreter: the thread pool ran with the GIL ({sys.version.split()[0]})")
    assert not sys._is_gil_enabled()


@pytest.mark.skipif(not FREE_THREADED, reason=GIL_REASON)
def test_a_busy_solver_refuses_a_second_thread_and_changes_nothing(cy, tmp_path):
    busy = "the solver is busy on another thread: a solver, its network and their elements are used by one thread at a time"
    # A solve long enough that the other thread finds it at work: a tolerance no residual meets.
    iterations = 20000

    def solved_alone():
        elements, _ = radial_feeder(cy, 4, 0)
        network = cy.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
        solver = cy.CyNewton(network, True)
        return solver, network

    def reads(solver):
        return {
            "get_variables": solver.get_variables,
            "get_residuals": solver.get_residuals,
            "get_jacobian": solver.get_jacobian,
            "analyse_jacobian": solver.analyse_jacobian,
            "save_matrix": lambda: solver.save_matrix(str(tmp_path / "busy")),
        }

    # Reads before the solve settle nothing that the solve would not: the reference reads once too.
    reference, reference_network = solved_alone()
    for read in reads(reference).values():
        read()
    expected = reference.solve_load_flow(iterations, -1.0)

    solver, network = solved_alone()
    calls = reads(solver)
    for read in calls.values():
        read()
    started, result = threading.Event(), []

    def work():
        started.set()
        result.append(solver.solve_load_flow(iterations, -1.0))

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    refused = set()
    while worker.is_alive() and len(refused) < len(calls):
        for name, call in calls.items():
            try:
                call()  # before the solve starts, a read changes nothing either
            except RuntimeError as e:
                assert str(e) == busy
                refused.add(name)
    worker.join()
    assert refused == set(calls), "the solve ended before every call was refused: make it longer"
    assert result == [expected]
    assert solver.get_variables().tobytes() == reference.get_variables().tobytes()
