"""Networks written the way users write them: a Spec built join by join, for the tests of parts
joined by windings."""

import numpy as np
from random_networks import Built, Spec


class Net:
    """A Spec with the joins written the way users write them."""

    def __init__(self):
        self.spec = Spec()

    def add(self, cls, args, n, side1=0):
        return self.spec.add(cls, args, n, side1)

    def connect(self, i, j, pairs):
        self.spec.joins.append(("connect", i, j, pairs))

    def side(self, branch, bus, pairs, beginning):
        """pairs: (port of the branch's side, port of bus)."""
        self.spec.joins.append(("side", branch, bus, pairs, beginning))

    def bus(self, start):
        return self.add("CyBus", [len(start), np.array(start, dtype=complex)], len(start))

    def earth(self, bus, port):
        self.connect(bus, self.add("CyPotentialRef", [], 1), [(port, 0)])

    def source(self, voltages):
        """A star source whose neutral is held at zero, on a bus of its own: that bus."""
        n = len(voltages) + 1
        source = self.add("CyVoltageSource", [n, np.array(voltages, dtype=complex)], n)
        bus = self.bus([*voltages, 0])
        self.connect(bus, source, [(k, k) for k in range(n)])
        self.earth(bus, n - 1)
        return bus

    def winding(self, cls, args, near, n1, start):
        """A unit from bus near (its first n1 ports) to a new bus starting at start, the new bus's
        neutral (if any) held at zero: the new bus."""
        n2 = len(start)
        unit = self.add(cls, args, n1 + n2, n1)
        self.side(unit, near, [(k, k) for k in range(n1)], True)
        far = self.bus(start)
        self.side(unit, far, [(k, k) for k in range(n2)], False)
        if n2 in (2, 4):
            self.earth(far, n2 - 1)
        return far

    def load(self, bus, powers):
        n = len(powers) + 1
        return self.add("CyPowerLoad", [n, np.array(powers, dtype=complex)], n)

    def island(self, bus, phase, neutral, start, power=2000):
        """Behind an open switch on the phase and neutral ports of bus, an earthed bus with a load of
        `power` VA."""
        switch = self.add("CyOpenSwitch", [2], 4, 2)
        self.side(switch, bus, [(0, phase), (1, neutral)], True)
        island = self.bus([start, 0])
        self.side(switch, island, [(0, 0), (1, 1)], False)
        self.earth(island, 1)
        self.connect(island, self.load(island, [power]), [(0, 0), (1, 1)])

    def built(self, cy):
        self.spec.order = list(range(len(self.spec.elements)))
        return Built(cy, self.spec)
