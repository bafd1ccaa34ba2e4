// Branch sides, the side-current and downstream-current rules, and the two switches.
#include <gtest/gtest.h>

#include <optional>

#include "elements/branch.hpp"
#include "elements/bus.hpp"
#include "network/network.hpp"

namespace {

using cd = std::complex<double>;

// Var2Par turns a tape variable into a parameter of the same value, so Value can read any AD the
// tests hold.
double value_of(const AD& a) { return CppAD::Value(CppAD::Var2Par(a)); }
// Reads both parts of a tape complex, giving a complex double that EXPECT_EQ can compare exactly.
cd value_of(const ADComplex& a) { return {value_of(a.real()), value_of(a.imag())}; }
// The absorbing port's node takes in the other node's ports and keeps its own potential, as the
// Merge tests in element_test check, so the argument order decides which potential survives.
void join(Port& absorbing, Port& absorbed) { absorbing.connection->merge(absorbed.connection); }

// A Branch whose current rule does nothing, so the side bookkeeping and the side-current setters
// can be checked on their own.
class BranchProbe : public Branch {
public:
    BranchProbe(int n1, int n2) : Branch(n1, n2) {}
    // The third count adds ports that belong to neither side; the two-argument form is checked
    // below as adding none.
    BranchProbe(int n1, int n2, int n3) : Branch(n1, n2, n3) {}
    void compute_currents(bool) override {}
};

// An element of n ports with no current rule, used to supply the other ports at a node.
class Probe : public ElementImpl<Probe> {
public:
    explicit Probe(int n) : ElementImpl<Probe>(n) {}
    void compute_currents(bool) override {}
};

// The first n1 ports form side 1, the next n2 form side 2, and any n3 ports left over follow in
// neither group.
TEST(BranchSides, PortsSplitInPortOrder) {
    struct Case {
        int n1, n2, n3;
        bool two_argument_constructor;
    };
    // The cases include empty sides and the two-argument constructor. For {2, 0, 1, false} there
    // are 3 ports: side 1 is ports 0 and 1, side 2 is empty, and port 2 is in neither.
    const Case cases[] = {
        {2, 3, 0, true}, {3, 3, 1, false}, {0, 2, 0, true}, {2, 0, 1, false}, {0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n1 << "," << c.n2 << "," << c.n3);
        const BranchProbe b = c.two_argument_constructor ? BranchProbe(c.n1, c.n2) : BranchProbe(c.n1, c.n2, c.n3);
        // ASSERT rather than EXPECT, so the indexing below never runs on a short vector; a failure
        // ends the whole test, not only this case.
        ASSERT_EQ(b.ports.size(), static_cast<std::size_t>(c.n1 + c.n2 + c.n3));
        ASSERT_EQ(b.side1.size(), static_cast<std::size_t>(c.n1));
        ASSERT_EQ(b.side2.size(), static_cast<std::size_t>(c.n2));
        // Sides hold pointers into ports, so addresses are compared: side 1 entry k must be port k
        // itself.
        for (int k = 0; k < c.n1; ++k) EXPECT_EQ(b.side1[static_cast<std::size_t>(k)], &b.ports[static_cast<std::size_t>(k)]);
        // Side 2 starts right after side 1. For (2, 3, 0), side2[0] is &ports[2] and side2[2] is
        // &ports[4].
        for (int k = 0; k < c.n2; ++k)
            EXPECT_EQ(b.side2[static_cast<std::size_t>(k)], &b.ports[static_cast<std::size_t>(c.n1 + k)]);
    }
}

// A side of m ports given a list of values; nullopt marks a port the rule leaves as it was.
struct SideCase {
    // Label printed by SCOPED_TRACE.
    const char* what;
    int ports;
    std::vector<cd> values;
    // One entry per port of the side; nullopt means the port must still hold the sentinel
    // untouched.
    std::vector<std::optional<cd>> expected;
};

// With these values ia + ib = (-2, 2.5), so the first case expects (2, -2.5) on its last port.
const cd ia(1, 2), ib(-3, 0.5), ic(4, -1);
// Written into every port before a setter runs; a port that still equals it afterwards was not
// written.
const cd untouched(100, 100);

// The cases encode the rule that both setters must keep. k values on m ports go to ports 0 to k-1.
// When k < m, the last port gets minus their sum (zero for k = 0) and the ports in between are
// left alone. When k equals m, no sum is written.
std::vector<SideCase> side_cases() {
    return {
        {"one value fewer than ports: the last port returns the sum", 3, {ia, ib}, {ia, ib, -(ia + ib)}},
        {"as many values as ports: no sum", 3, {ia, ib, ic}, {ia, ib, ic}},
        {"one value on three ports: the middle port is left", 3, {ia}, {ia, std::nullopt, -ia}},
        {"no value on two ports: the last gets zero", 2, {}, {std::nullopt, cd(0)}},
        {"single port, single value", 1, {ia}, {ia}},
        {"empty side", 0, {}, {}},
    };
}

// Copies the values into the double vector that set_side_currents takes.
Eigen::VectorXcd to_vector(const std::vector<cd>& v) {
    Eigen::VectorXcd out(static_cast<Eigen::Index>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k) out[static_cast<Eigen::Index>(k)] = v[k];
    return out;
}
// Makes the same copy with constant AD parts, for set_side_currents_ad.
ADComplexVector to_ad_vector(const std::vector<cd>& v) {
    ADComplexVector out(static_cast<Eigen::Index>(v.size()));
    for (std::size_t k = 0; k < v.size(); ++k)
        out[static_cast<Eigen::Index>(k)] = ADComplex(AD(v[k].real()), AD(v[k].imag()));
    return out;
}

// Checks the representation the setter wrote against the case, then checks that the other
// representation still holds the sentinel, so each setter writes only its own mode.
void expect_side(const std::vector<Port*>& side, const SideCase& sc, bool on_tape) {
    ASSERT_EQ(side.size(), sc.expected.size());
    for (std::size_t k = 0; k < side.size(); ++k) {
        const cd written = on_tape ? value_of(side[k]->current_ad()) : side[k]->current;
        const cd other = on_tape ? side[k]->current : value_of(side[k]->current_ad());
        EXPECT_EQ(written, sc.expected[k].value_or(untouched)) << "port " << k;
        EXPECT_EQ(other, untouched) << "port " << k << " in the other representation";
    }
}

TEST(SideCurrentRule, BothRepresentationsOnBothSides) {
    const std::vector<SideCase> cases = side_cases();
    for (bool on_tape : {true, false}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Each case on side 1, the next one on side 2, and a port in neither group.
            const SideCase& s1 = cases[i];
            // Pairs case i with case i + 1, wrapping the last back to the first, so every case
            // also appears on side 2, opposite a different case.
            const SideCase& s2 = cases[(i + 1) % cases.size()];
            SCOPED_TRACE(testing::Message() << (on_tape ? "tape: " : "doubles: ") << s1.what << " / " << s2.what);
            // One extra port outside both sides shows that the setters leave it alone.
            BranchProbe br(s1.ports, s2.ports, 1);
            // Puts the sentinel in both representations of every port, the extra one included.
            for (Port& p : br.ports) {
                p.current = untouched;
                p.current_ad() = ADComplex(AD(untouched.real()), AD(untouched.imag()));
            }
            if (on_tape)
                br.set_side_currents_ad(to_ad_vector(s1.values), to_ad_vector(s2.values));
            else
                br.set_side_currents(to_vector(s1.values), to_vector(s2.values));
            expect_side(br.side1, s1, on_tape);
            expect_side(br.side2, s2, on_tape);
            // The extra port is the last one, since ports beyond the two sides follow them.
            EXPECT_EQ(br.ports.back().current, untouched);
            EXPECT_EQ(value_of(br.ports.back().current_ad()), untouched);
        }
    }
}

// The downstream current at a port is minus the sum of the other ports' currents at its node, so
// after it is applied the node's currents sum to zero. With others 1 and 2 + i, the result is -3 -
// i.
TEST(DownstreamCurrentRule, MinusTheOtherCurrentsAtTheNode) {
    struct Case {
        std::vector<cd> others;
        cd expected;
    };
    // An empty list leaves the target alone at its node, which gives zero.
    const Case cases[] = {
        {{}, cd(0)},
        {{cd(1, 0), cd(2, 1)}, cd(-3, -1)},
        {{cd(5, 0), cd(-2, 0)}, cd(-3, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.others.size());
        Probe target(1);
        // A Probe of zero ports serves the empty case.
        Probe others(static_cast<int>(c.others.size()));
        for (std::size_t k = 0; k < c.others.size(); ++k) {
            // The target's node absorbs each other port, so all of them share one node.
            join(target.ports[0], others.ports[k]);
            others.ports[k].current = c.others[k];
        }
        target.ports[0].current = cd(100, 100);  // its own earlier current does not count
        EXPECT_EQ(downstream_current(target.ports[0]), c.expected);
        // Writes the same value into the target port's double current.
        apply_downstream_current(target.ports[0]);
        EXPECT_EQ(target.ports[0].current, c.expected);
        cd sum = 0;
        // The node lists the target too, so this sum is zero only if the target's own current was
        // replaced.
        for (const Port* p : target.ports[0].connection->ports) sum += p->current;
        EXPECT_EQ(sum, cd(0));
    }
}

// A switch of 3 conductors whose side nodes are bound to differentiable constants; the side 2
// node of conductor 1 is held at zero.
struct BoundSwitch {
    // Three conductors, each side port on a node of its own until joined.
    Switch sw{3};
    // Tape vector of node potentials and then current variables, in binding order.
    ADVector x;
    // Doubles mirroring x, which bound links read and write.
    VectorXd x_values;
    // Next free entry of x; each bind advances it by two.
    int index = 0;
    BoundSwitch() {
        sw.side2[1]->connection->is_zero = true;
        // Start value (k + 1) - (k + 1)i for conductor k, which collect_variables reports and
        // which the double mode leaves as it is.
        for (int k = 0; k < 3; ++k) sw.currents[static_cast<std::size_t>(k)].set_value(cd(k + 1, -(k + 1)));
        // Nodes: side 1 conductor k at 10k + 1 + 2i, side 2 at k + 0.5i, then the 6 current doubles.
        for (int k = 0; k < 3; ++k) x.insert(x.end(), {AD(10.0 * k + 1), AD(2.0)});
        // Entries 6 to 11 of x: the side 2 node of conductor k sits at k + 0.5i.
        for (int k = 0; k < 3; ++k) x.insert(x.end(), {AD(1.0 * k), AD(0.5)});
        // Entries 12 to 17 of x: conductor k's current is 100 + 2k real and 101 + 2k imaginary,
        // bound later by bind_variables.
        for (int k = 0; k < 6; ++k) x.push_back(AD(100.0 + k));
        x_values.resize(static_cast<Eigen::Index>(x.size()));
        // value_of reads each constant back, so the double links start equal to the tape.
        for (std::size_t k = 0; k < x.size(); ++k) x_values[static_cast<Eigen::Index>(k)] = value_of(x[k]);
        // Side 1 nodes take entries 0 to 5 and side 2 nodes take 6 to 11, in this order, which
        // leaves index at 12.
        for (Port* p : sw.side1) p->connection->potential.bind(x, x_values, index);
        for (Port* p : sw.side2) p->connection->potential.bind(x, x_values, index);
    }
};

TEST(SwitchElement, CurrentVariablesAndPotentialEquations) {
    BoundSwitch s;
    std::vector<double> values;
    s.sw.collect_variables(values);
    // Real then imaginary part of each conductor's start value.
    EXPECT_EQ(values, (std::vector<double>{1, -1, 2, -2, 3, -3}));
    std::vector<double> parameters;
    s.sw.collect_parameters(parameters);
    EXPECT_TRUE(parameters.empty());

    // The current variables take entries 12 to 17, advancing index by 6.
    s.sw.bind_variables(s.x, s.x_values, s.index);
    EXPECT_EQ(s.index, 18);
    // Conductor k's current links to x_values at 12 + 2k.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(s.sw.currents[k].linked_value, s.x_values.data() + 12 + 2 * k);

    // One padding slot at each end, filled with -1, shows that nothing outside the six written
    // slots changes.
    ADVector residuals(8, AD(-1.0));
    int at = 1;
    // Writes two residuals per conductor, starting at slot 1.
    s.sw.add_residuals(residuals, at);
    EXPECT_EQ(at, 7);
    // Each conductor gives its side 1 potential minus its side 2 potential, real then imaginary.
    // Conductor 0 is (1 + 2i) - (0 + 0.5i) = (1, 1.5). Conductor 1's side 2 is held at zero and
    // reads 0, giving (11, 2). Conductor 2 gives (21 + 2i) - (2 + 0.5i) = (19, 1.5).
    const std::vector<double> expected = {-1, 1 - 0, 2 - 0.5, 11 - 0, 2 - 0, 21 - 2, 2 - 0.5, -1};
    for (std::size_t k = 0; k < residuals.size(); ++k) EXPECT_EQ(value_of(residuals[k]), expected[k]) << k;
}

TEST(SwitchElement, SidesCarryOppositeCurrentsInBothModes) {
    BoundSwitch s;
    s.sw.bind_variables(s.x, s.x_values, s.index);
    // Tape mode puts the current variable on side 1 and its negative on side 2.
    s.sw.compute_currents(true);
    for (std::size_t k = 0; k < 3; ++k) {
        // Conductor k's variable is (x[12 + 2k], x[13 + 2k]).
        const cd i(100.0 + 2 * k, 101.0 + 2 * k);
        EXPECT_EQ(value_of(s.sw.side1[k]->current_ad()), i);
        EXPECT_EQ(value_of(s.sw.side2[k]->current_ad()), -i);
    }
    // Entry 14 is 12 + 2·1, the real part of conductor 1's current.
    s.x_values[14] = -7.0;  // conductor 1, real part, as a solve left it
    // Double mode reads through the links, so only conductor 1's real part changes.
    s.sw.compute_currents(false);
    for (std::size_t k = 0; k < 3; ++k) {
        const cd i(k == 1 ? -7.0 : 100.0 + 2 * k, 101.0 + 2 * k);
        EXPECT_EQ(s.sw.side1[k]->current, i);
        EXPECT_EQ(s.sw.side2[k]->current, -i);
    }
    // The own values keep their start values.
    EXPECT_EQ(s.sw.currents[1].value, cd(2, -2));
}

// Each side 2 port takes the downstream current at its node, and its side 1 port takes the
// negative.
TEST(SwitchElement, BackwardStepTakesSideTwoFromItsNodes) {
    Switch sw(2);
    Probe downstream(2);
    Probe upstream(1);
    // Both downstream ports go on conductor 0's side 2 node; conductor 1 stays alone on both
    // sides.
    join(*sw.side2[0], downstream.ports[0]);
    join(*sw.side2[0], downstream.ports[1]);
    join(*sw.side1[0], upstream.ports[0]);
    downstream.ports[0].current = 5.0;
    downstream.ports[1].current = -2.0;
    upstream.ports[0].current = 40.0;  // upstream currents play no part
    // A sentinel on every switch port shows that each one is rewritten.
    for (Port& p : sw.ports) p.current = cd(9, 9);
    sw.backward_step();
    // Minus the other currents at the node: -(5 - 2) = -3.
    EXPECT_EQ(sw.side2[0]->current, cd(-3));
    EXPECT_EQ(sw.side1[0]->current, cd(3));
    // With no other port at its node, conductor 1's downstream current is zero.
    EXPECT_EQ(sw.side2[1]->current, cd(0));
    EXPECT_EQ(sw.side1[1]->current, cd(0));
}

TEST(SwitchElement, ForwardStepCopiesSideOnePotentials) {
    BoundSwitch s;
    // Conductor 2's side 1 now reads zero, so zero is what gets copied.
    s.sw.side1[2]->connection->is_zero = true;
    // It reports how far side 2 moved (from 0 to 11 + 2j at most), as a line does: loads right on
    // side 2 computed their currents before the move.
    EXPECT_EQ(s.sw.forward_step(), 11.0);
    // Conductor 0 copies 1 + 2i. Conductor 1 copies 11 + 2i, because its zero-held side 2 still
    // takes the value. Conductor 2 copies 0 from its zero-held side 1.
    const cd expected[3] = {{1, 2}, {11, 2}, {0, 0}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Connection& side2 = *s.sw.side2[k]->connection;
        EXPECT_EQ(side2.potential.value, expected[k]);
        // Entries 6 + 2k and 7 + 2k are side 2's link entries, so the copy reaches them too.
        EXPECT_EQ(cd(s.x_values[static_cast<Eigen::Index>(6 + 2 * k)], s.x_values[static_cast<Eigen::Index>(7 + 2 * k)]),
                  expected[k]);
        EXPECT_EQ(s.sw.side1[k]->connection->potential.value, cd(0));  // own values untouched
    }
    // The node reads its link, which now holds 1 + 2i.
    EXPECT_EQ(s.sw.side2[0]->connection->get_potential(), cd(1, 2));
}

// The joins leave 6 nodes, giving 12 doubles, and the switch's 3 currents add 6, for 18.
TEST(SwitchElement, InANetworkAddsTwoVariablesPerConductor) {
    const cd v[3] = {{1, 0}, {2, 0}, {3, 0}};
    Bus a(3, v);
    Bus b(3, v);
    Switch sw(3);
    for (std::size_t k = 0; k < 3; ++k) {
        join(a.ports[k], *sw.side1[k]);
        join(b.ports[k], *sw.side2[k]);
    }
    ElectricalNetwork net({&a, &b, &sw});
    EXPECT_EQ(net.get_initial_values().first.size(), 18u);
}

// An open switch keeps its two sides apart, adds neither variables nor equations, and carries zero
// current on every port.
TEST(OpenSwitchElement, NoCurrentNoVariableNoEquation) {
    const cd v[2] = {{1, 0}, {2, 0}};
    Bus a(2, v);
    Bus b(2, v);
    OpenSwitch open(2);
    for (std::size_t k = 0; k < 2; ++k) {
        join(a.ports[k], *open.side1[k]);
        join(b.ports[k], *open.side2[k]);
    }
    // Each side stays on its own bus's node.
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NE(open.side1[k]->connection, open.side2[k]->connection);
    ElectricalNetwork net({&a, &b, &open});
    // Only the 4 nodes count, at 2 doubles each, 8 in all.
    EXPECT_EQ(net.get_initial_values().first.size(), 8u);
    ADVector residuals(1, AD(-1.0));
    int at = 0;
    // Nothing is written at slot 0, and at is not advanced.
    open.add_residuals(residuals, at);
    EXPECT_EQ(at, 0);

    for (Port& p : open.ports) {
        p.current = cd(9, 9);
        p.current_ad() = ADComplex(AD(9.0), AD(9.0));
    }
    open.compute_currents(true);
    for (const Port& p : open.ports) EXPECT_EQ(value_of(p.current_ad()), cd(0));
    open.compute_currents(false);
    for (const Port& p : open.ports) EXPECT_EQ(p.current, cd(0));
    // Resets the sentinel so that the backward step's zeros show.
    for (Port& p : open.ports) p.current = cd(9, 9);
    open.backward_step();
    for (const Port& p : open.ports) EXPECT_EQ(p.current, cd(0));
    // Returns 0 and leaves bus b's potentials as they were.
    EXPECT_EQ(open.forward_step(), 0.0);
    EXPECT_EQ(b.ports[1].connection->get_potential(), cd(2, 0));
}

}  // namespace
