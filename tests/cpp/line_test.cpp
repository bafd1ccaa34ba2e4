/*
 * Exercises the series-only line and the line with a shunt admittance to a ground port. Both read
 * their conductor matrices in row-major order. The tests check construction refusals, double-mode
 * currents against Ohm's law and the pi-section relations, and the parameter layout. They also
 * cover updates made before and after binding, and taped residuals compared with double-mode ones.
 * The ShuntFeeder fixture wires a line between an upstream bus and a bus carrying two loads per
 * side-2 node, and its physics helpers restate the backward and forward sweep relations. Sweep
 * tests tell the one-conductor stored-pointer path from the general path by whether the node's own
 * potential value moves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "element_check_support.hpp"
#include "elements/bus.hpp"
#include "elements/line.hpp"
#include "network/network.hpp"

namespace {
using C = std::complex<double>;
using Matrix = Eigen::MatrixXcd;
using Vector = Eigen::VectorXcd;

// Entry (i, j) is a[i n + j].
Matrix row_major(int n, const std::vector<C>& a) {
    // a must hold at least n·n entries; for n = 2 and a = {a0, a1, a2, a3} the result is [[a0,
    // a1], [a2, a3]].
    Matrix m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m(i, j) = a[static_cast<std::size_t>(i * n + j)];
    return m;
}

// a's node absorbs b's node.
void join(Port& a, Port& b) { a.connection->merge(b.connection); }

// Reads each node through get_potential, so once a network is bound the solver's copy is seen
// rather than the node's own value.
Vector potentials_of(const std::vector<Port*>& side) {
    Vector v(static_cast<Eigen::Index>(side.size()));
    for (std::size_t k = 0; k < side.size(); ++k) v[static_cast<Eigen::Index>(k)] = side[k]->connection->get_potential();
    return v;
}

// Returns the ports' own current fields in side order; entry k belongs to conductor k.
Vector currents_of(const std::vector<Port*>& side) {
    Vector v(static_cast<Eigen::Index>(side.size()));
    for (std::size_t k = 0; k < side.size(); ++k) v[static_cast<Eigen::Index>(k)] = side[k]->current;
    return v;
}

// v must have at least side.size() entries; ports that share a node all see the value written
// last.
void set_potentials(const std::vector<Port*>& side, const Vector& v) {
    for (std::size_t k = 0; k < side.size(); ++k) side[k]->connection->set_potential(v[static_cast<Eigen::Index>(k)]);
}

// An entry passes when |got − want| ≤ tol·(1 + |want|), so with the default tol a target of 230
// allows about 2.3e-7 and a target of 0 allows 1e-9. A size mismatch returns from this helper
// only; the calling test goes on.
void expect_close(const Vector& got, const Vector& want, double tol = 1e-9) {
    ASSERT_EQ(got.size(), want.size());
    for (Eigen::Index k = 0; k < got.size(); ++k)
        EXPECT_LE(std::abs(got[k] - want[k]), tol * (1.0 + std::abs(want[k]))) << "entry " << k << ": " << got[k] << " vs " << want[k];
}

// 3×3 impedance in row-major order and not symmetric: entry (0, 1) is 0.1+0.3i while (1, 0) is
// 0.2+0.1i, so reading it transposed changes every product.
const std::vector<C> kFullZ = {{1.0, 2.0}, {0.1, 0.3}, {0.05, 0.0}, {0.2, 0.1}, {1.5, 1.0},
                               {0.07, 0.02}, {0.03, 0.0}, {0.0, 0.4}, {0.8, 0.6}};
}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(LineConstruction, RefusesLinesWithoutConductors) {
    // A single entry is enough because no count used here is valid; each lambda only builds a line
    // and drops it.
    const C z[1] = {{1.0, 1.0}};
    const std::vector<std::pair<std::string, std::function<void(int)>>> kinds = {
        {"simplified", [&](int n) { SimplifiedLine l(n, z); }},
        {"shunt", [&](int n) { ShuntLine l(n, z, z); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.first);
        // An exception of any type other than the one caught escapes and fails the test under the
        // trace of the current kind.
        try {
            kind.second(0);
            ADD_FAILURE() << "n = 0 accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "a line needs at least one conductor");
        }
        // Negative counts are expected to fail before the conductor check, with std::length_error
        // whose message is "vector".
        for (int n : {-1, -4}) {
            try {
                kind.second(n);
                ADD_FAILURE() << "n = " << n << " accepted";
            } catch (const std::length_error& e) {
                EXPECT_STREQ(e.what(), "vector");
            }
        }
    }
}

// Checks that Z, read row-major, times the side-1 currents equals v1 − v2, and that side 2 carries
// the exact negation.
TEST(SimplifiedLine, CurrentsSatisfyOhmsLawInRowMajorOrientation) {
    struct Case {
        const char* name;
        int n;
        std::vector<C> z;
    };
    const Case cases[] = {
        {"one conductor", 1, {{0.3, 0.4}}},
        {"diagonal", 2, {{0.2, 0.1}, 0.0, 0.0, {0.5, 0.3}}},
        {"full non-symmetric", 3, kFullZ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimplifiedLine line(c.n, c.z.data());
        ASSERT_EQ(line.ports.size(), static_cast<std::size_t>(2 * c.n));
        Vector v1(c.n), v2(c.n);
        for (int k = 0; k < c.n; ++k) {
            // Distinct potentials per conductor expose any permutation; for k = 0, v1 = 230 − 3i
            // and v2 = 225 + 4i; for k = 2, v1 = 216 + 19i and v2 = 229 − 6i.
            v1[k] = C(230.0 - 7.0 * k, 11.0 * k - 3.0);
            v2[k] = C(225.0 + 2.0 * k, 4.0 - 5.0 * k);
        }
        set_potentials(line.side1, v1);
        set_potentials(line.side2, v2);
        line.compute_currents(false);
        const Vector i1 = currents_of(line.side1);
        // Multiplying by Z avoids solving a system in the test; a transposed reading of kFullZ
        // would fail this check.
        expect_close(row_major(c.n, c.z) * i1, v1 - v2);
        // Exact equality: side 2 is expected to take the negation, not a separately computed
        // value.
        for (int k = 0; k < c.n; ++k) EXPECT_EQ(line.side2[static_cast<std::size_t>(k)]->current, -i1[k]);
    }
}

// The backward step takes the side-2 currents from the other ports on each node and mirrors them
// onto side 1. The forward step then places side 2 at v1 − Z·i1 and returns the largest change.
TEST(SimplifiedLine, BackwardTakesDownstreamCurrentsForwardDropsVoltage) {
    SimplifiedLine line(3, kFullZ.data());
    Bus load(3, nullptr);
    for (int k = 0; k < 3; ++k) {
        join(*line.side2[static_cast<std::size_t>(k)], load.ports[static_cast<std::size_t>(k)]);
        // Load currents are 2 − i, 3 − 0.5i and 4 + 0i; after the join the bus ports sit on the
        // side-2 nodes.
        load.ports[static_cast<std::size_t>(k)].current = C(2.0 + k, -1.0 + 0.5 * k);
    }
    const Vector v1 = Vector::Constant(3, C(230.0, 1.0));
    set_potentials(line.side1, v1);
    // Side 2 starts at 200, so the forward step moves every conductor and the returned change is
    // not zero.
    set_potentials(line.side2, Vector::Constant(3, C(200.0, 0.0)));

    line.backward_step();
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(line.side2[k]->current, -load.ports[k].current);
        EXPECT_EQ(line.side1[k]->current, -line.side2[k]->current);
    }
    const Vector old_v2 = potentials_of(line.side2);
    const double change = line.forward_step();
    const Vector v2 = potentials_of(line.side2);
    expect_close(row_major(3, kFullZ) * currents_of(line.side1), v1 - v2);
    // The returned change is the largest modulus among the per-conductor potential changes.
    EXPECT_NEAR(change, (v2 - old_v2).cwiseAbs().maxCoeff(), 1e-9);
}

// The line stores the admittance 1/z. Updates before binding change the start values, updates
// after binding reach the solver's parameter vector, and both evaluation modes read that vector.
TEST(SimplifiedLine, UpdatesBeforeAndAfterBinding) {
    const C z0[1] = {{0.5, 0.5}}, z1[1] = {{0.0, 2.0}}, z2[1] = {{4.0, 0.0}};
    SimplifiedLine line(1, z0);
    line.update_line_parameters(z1);
    ElectricalNetwork net({&line});
    // z1 = 2i gives 1/(2i) = −0.5i, collected as the pair (0, −0.5).
    EXPECT_EQ(net.get_initial_values().second, (std::vector<double>{0.0, -0.5}));  // 1 / 2i

    Binding solver(net);
    line.update_line_parameters(z2);
    // z2 = 4 gives the admittance 0.25 + 0i.
    EXPECT_EQ(collected(line), (std::vector<double>{0.25, 0.0}));
    EXPECT_EQ(as_std(solver.p_values), collected(line));
    line.side1[0]->connection->set_potential(8.0);
    line.compute_currents(false);
    // Side 2 reads zero here, so i = 0.25·(8 − 0) = 2.
    EXPECT_EQ(line.side1[0]->current, C(2.0, 0.0));

    // Both modes read the admittance through the link: a change of the solver's entry (here to
    // 1 / 2) reaches the next step, not only a change made through the record.
    solver.p_values[0] = 0.5;
    line.compute_currents(false);
    // 0.5·8 = 4: the current follows the solver's entry, not the line's record.
    EXPECT_EQ(line.side1[0]->current, C(4.0, 0.0));
    line.side1[0]->current = 1.0;
    line.forward_step();
    // The forward step gives v2 = v1 − i/y = 8 − 1/0.5 = 6.
    EXPECT_EQ(line.side2[0]->connection->get_potential(), C(6.0, 0.0));
}

// ---------------------------------------------------------------------------------------------

TEST(ShuntLine, OneConductorMatricesAndParameterLayout) {
    // Checks the chain constants A = D = 1 + ZY/2, B = Z and C = Y + ZY²/4. It also checks the
    // collected doubles: four n×n admittance blocks, then three n-vectors, each complex value
    // stored as a (real, imaginary) pair.
    const C y(0.0, 4e-4), z(0.2, 0.35);
    ShuntLine line(1, &y, &z);
    const C a = 1.0 + z * y / 2.0;
    EXPECT_NEAR(std::abs(line.scalar_a - a), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(line.scalar_d - a), 0.0, 1e-15);
    EXPECT_EQ(line.scalar_b, z);
    // C is of order 4e-4, so its bound is far tighter than the bound for A and D.
    EXPECT_NEAR(std::abs(line.scalar_c - (y + z * y * y / 4.0)), 0.0, 1e-18);
    const std::vector<double> p = collected(line);
    ASSERT_EQ(p.size(), 14u);
    // For one conductor the diagonal blocks are 1/z + y/2, the off-diagonal blocks are −1/z, and
    // all three trailing vectors are −y/2.
    const C expected[7] = {1.0 / z + y / 2.0, -1.0 / z, -1.0 / z, 1.0 / z + y / 2.0, -y / 2.0, -y / 2.0, -y / 2.0};
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(std::abs(C(p[2 * k], p[2 * k + 1]) - expected[k]), 0.0, 1e-12) << k;

    // Two conductors: y11, y12, y21, y22 take 16 pairs, yg starts at pair 16.
    const std::vector<C> y2 = {{0.0, 3.0}, {0.0, -1.0}, {0.0, -1.0}, {0.0, 5.0}};
    const std::vector<C> z2 = {{1.0, 1.0}, {0.2, 0.1}, {0.2, 0.1}, {1.0, 2.0}};
    ShuntLine two(2, y2.data(), z2.data());
    const std::vector<double> p2 = collected(two);
    // Four 2×2 blocks give 16 complex values and three 2-vectors give 6 more: 22 pairs, 44
    // doubles.
    ASSERT_EQ(p2.size(), 2u * (4 * 4 + 3 * 2));
    // Entry k of yg is minus half the sum of row k of Y: −0.5·(3i − i) = −i for row 0 and −0.5·(−i
    // + 5i) = −2i for row 1.
    EXPECT_EQ(C(p2[32], p2[33]), -0.5 * (y2[0] + y2[1]));
    EXPECT_EQ(C(p2[34], p2[35]), -0.5 * (y2[2] + y2[3]));
}

// On each side the series current is the port current minus that side's shunt half ½Y(v − vg), and
// Z times it must give the drop to the other side. The line has 2n + 1 ports, with the ground port
// last.
TEST(ShuntLine, CurrentsMatchPiSection) {
    struct Case {
        const char* name;
        int n;
        std::vector<C> y, z;
    };
    const Case cases[] = {
        {"one conductor", 1, {{0.0, 4e-4}}, {{0.2, 0.35}}},
        {"three conductors, non-symmetric z", 3,
         {{0.0, 3e-3}, {0.0, -1e-3}, {0.0, -5e-4}, {0.0, -1e-3}, {0.0, 2.5e-3}, {0.0, -7e-4}, {0.0, -5e-4}, {0.0, -7e-4}, {0.0, 2e-3}},
         kFullZ},
        {"no shunt", 2, {0.0, 0.0, 0.0, 0.0}, {{0.4, 0.3}, {0.1, 0.05}, {0.02, 0.1}, {0.5, 0.2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShuntLine line(c.n, c.y.data(), c.z.data());
        ASSERT_EQ(line.ports.size(), static_cast<std::size_t>(2 * c.n + 1));
        ASSERT_EQ(line.ground_port, &line.ports.back());
        Vector v1(c.n), v2(c.n);
        for (int k = 0; k < c.n; ++k) {
            v1[k] = C(230.0 - 7.0 * k, 11.0 * k - 3.0);
            v2[k] = C(225.0 + 2.0 * k, 4.0 - 5.0 * k);
        }
        // A nonzero ground potential checks that the shunt halves use v − vg rather than v.
        const C vg(1.5, -0.5);
        set_potentials(line.side1, v1);
        set_potentials(line.side2, v2);
        line.ground_port->connection->set_potential(vg);
        line.compute_currents(false);

        const Matrix z = row_major(c.n, c.z);
        const Matrix half_y = 0.5 * row_major(c.n, c.y);
        const Vector ones = Vector::Ones(c.n);
        const Vector i1 = currents_of(line.side1), i2 = currents_of(line.side2);
        // Side 2 uses the same relation with the roles swapped, so its drop is v2 − v1.
        expect_close(z * (i1 - half_y * (v1 - vg * ones)), v1 - v2);
        expect_close(z * (i2 - half_y * (v2 - vg * ones)), v2 - v1);
        // Symmetric shunt: the 2n + 1 currents balance.
        EXPECT_NEAR(std::abs(i1.sum() + i2.sum() + line.ground_port->current), 0.0, 1e-9);
    }
}

// Residuals recorded once, re-evaluated at other potentials and with parameters updated through
// the links: the tape must follow both and agree with the double-mode currents.
TEST(LineTape, ResidualsFollowVariablesAndUpdatedParameters) {
    SimplifiedLine simple(3, kFullZ.data());
    const std::vector<C> y = {{0.0, 3e-3}, {0.0, -1e-3}, {0.0, -1e-3}, {0.0, 2e-3}};
    const std::vector<C> z = {{0.3, 0.6}, {0.1, 0.2}, {0.05, 0.25}, {0.4, 0.5}};
    ShuntLine shunt(2, y.data(), z.data());
    join(*simple.side2[0], *shunt.side1[0]);
    join(*simple.side2[1], *shunt.side1[1]);
    // k counts ports across both elements in order; the nodes shared through join are written
    // twice and keep the shunt line's later value.
    int k = 0;
    for (Element* e : std::vector<Element*>{&simple, &shunt}) {
        for (Port& port : e->ports) {
            port.connection->set_potential(C(230.0 - 3.0 * k, 2.0 * k - 7.0));
            ++k;
        }
    }
    ElectricalNetwork net({&simple, &shunt});

    // Double-mode residuals taken before recording, at the node values just set; the tape must
    // reproduce them at its recorded point.
    const std::vector<double> unbound = double_residuals(net);

    VectorXd x_values, p_values;
    CppAD::ADFun<double> f;
    record_network(net, x_values, p_values, f);

    auto expect_same = [](const std::vector<double>& got, const std::vector<double>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * (1.0 + std::abs(want[i]))) << i;
    };
    expect_same(f.Forward(0, as_std(x_values)), unbound);

    // Variable i moves by 0.5i − 4, so entry 0 moves by −4 and entry 10 by +1; through the links
    // double mode sees the same values.
    for (Eigen::Index i = 0; i < x_values.size(); ++i) x_values[i] += 0.5 * static_cast<double>(i) - 4.0;
    std::vector<C> z_new = kFullZ;
    z_new[1] *= 3.0;
    // After recording, updates go into p_values through the links. new_dynamic then hands the same
    // values to the tape, so both sides should agree without recording again.
    simple.update_line_parameters(z_new.data());
    const std::vector<C> y_new = {{0.0, 6e-3}, {0.0, -2e-3}, {0.0, -2e-3}, {0.0, 1e-3}};
    const std::vector<C> z2_new = {{0.6, 0.6}, {0.1, 0.2}, {0.05, 0.25}, {0.4, 0.9}};
    shunt.update_line_parameters(y_new.data(), z2_new.data());
    f.new_dynamic(as_std(p_values));
    const std::vector<double> moved = double_residuals(net);
    expect_same(f.Forward(0, as_std(x_values)), moved);
    // Guards against both evaluations still reading the original point.
    EXPECT_NE(moved, unbound);
}

// ---------------------------------------------------------------------------------------------
// Backward-forward steps of the shunt line. The one-conductor path writes only the solver's copy
// of the side-2 potential; the general path writes the node's own value too, which tells the
// paths apart.

namespace {
// Owns a shunt line, an upstream bus on side 1 and a load bus on side 2, plus an optional network,
// binding and scenario extras. Members are destroyed in reverse order, so solvers and networks go
// before the elements they refer to.
struct ShuntFeeder {
    int n;
    std::vector<C> y, z;
    std::unique_ptr<ShuntLine> line;
    std::unique_ptr<Bus> upstream, loads;
    std::unique_ptr<ElectricalNetwork> net;
    std::unique_ptr<Binding> binding;
    // Elements, a network and a solver that a scenario adds.
    std::vector<std::unique_ptr<Element>> extras;
    std::unique_ptr<ElectricalNetwork> other_net;
    std::unique_ptr<Binding> other_binding;

    explicit ShuntFeeder(int n_) : n(n_) {
        const std::vector<C> y3 = {{0.0, 3e-3}, {0.0, -1e-3}, {0.0, -5e-4}, {0.0, -1e-3}, {0.0, 2.5e-3},
                                   {0.0, -7e-4}, {0.0, -5e-4}, {0.0, -7e-4}, {0.0, 2e-3}};
        // Only n = 1 and n = 3 give y and z the sizes the line reads.
        if (n == 1) {
            y = {{0.0, 4e-4}};
            z = {{0.2, 0.35}};
        } else {
            y = y3;
            z = kFullZ;
        }
        line = std::make_unique<ShuntLine>(n, y.data(), z.data());
        upstream = std::make_unique<Bus>(n, nullptr);
        loads = std::make_unique<Bus>(2 * n, nullptr);  // two loads per side-2 node
        for (int k = 0; k < n; ++k) {
            const auto K = static_cast<std::size_t>(k);
            join(*line->side1[K], upstream->ports[K]);
            // Both load ports join the same side-2 node, so the backward step must sum two load
            // currents per conductor; for k = 0 they are 3 − i and 2 + 0.5i.
            join(*line->side2[K], loads->ports[2 * K]);
            join(*line->side2[K], loads->ports[2 * K + 1]);
            loads->ports[2 * K].current = C(3.0 + k, -1.0);
            loads->ports[2 * K + 1].current = C(2.0, 0.5 * k + 0.5);
            // Potentials are set after the joins, so each one lands on the merged node.
            line->side1[K]->connection->set_potential(C(230.0 - k, 1.0 + k));
            line->side2[K]->connection->set_potential(C(228.0, -1.0 - k));
        }
    }
    // Must be called after the joins it should cover; the Binding built here is the solver whose
    // vectors the parameter checks compare against.
    void bind() {
        net = std::make_unique<ElectricalNetwork>(std::vector<Element*>{line.get(), upstream.get(), loads.get()});
        binding = std::make_unique<Binding>(*net);
    }
    // A new one-port element joined at port's node (port's node absorbs the element's).
    template <class E>
    E& attach(Port& port) {
        // extras owns the element. E must be the type built here for the static_cast to hold, and
        // it needs at least one port.
        extras.push_back(std::make_unique<E>());
        join(port, extras.back()->ports[0]);
        return static_cast<E&>(*extras.back());
    }
    // zm and half_y rebuild the matrices from y and z on each call, so changing those members
    // changes what the physics checks expect.
    Matrix zm() const { return row_major(n, z); }
    Matrix half_y() const { return 0.5 * row_major(n, y); }
};

// The sweep's relations in physical form, with the shunt halves returned to zero potential:
// after the backward step side 1 feeds the side-2 currents through the series impedance and both
// shunt halves; after the forward step the series drop is Z times the series current.
void expect_backward_physics(const ShuntFeeder& f) {
    // Derives the expected side-1 state from the side-2 state alone, so a backward step that
    // leaves side 1 out of line with the downstream sums fails here.
    const ShuntLine& l = *f.line;
    Vector want_i2(f.n);
    for (int k = 0; k < f.n; ++k) {
        C others = 0.0;
        for (const Port* p : l.side2[static_cast<std::size_t>(k)]->connection->ports)
            if (p != l.side2[static_cast<std::size_t>(k)]) others += p->current;
        // The line's port must take the negated sum of every other port on its node, which leaves
        // its own stale current out.
        want_i2[k] = -others;
    }
    const Vector i2 = currents_of(l.side2);
    EXPECT_EQ(i2, want_i2);
    const Vector v2 = potentials_of(l.side2);
    // Series current arriving at side 2: the side-2 shunt half draws ½Y·v2 and the node receives
    // −i2.
    const Vector series = f.half_y() * v2 - i2;
    // v1 is recomputed from v2 here rather than read from the side-1 nodes, so the check holds
    // whatever side 1 currently reads.
    const Vector v1 = v2 + f.zm() * series;
    const Vector i1 = currents_of(l.side1);
    expect_close(i1, f.half_y() * v1 + series);
    // The ground port closes the balance: it carries minus the sum of all 2n side currents.
    EXPECT_NEAR(std::abs(l.ground_port->current - ((-i1.sum()) - i2.sum())), 0.0, 1e-12);
}

void expect_forward_physics(const ShuntFeeder& f, const Vector& v2_new) {
    const Vector v1 = potentials_of(f.line->side1);
    const Vector i1 = currents_of(f.line->side1);
    // Taking the side-1 shunt half out of i1 leaves the series current, whose drop through Z must
    // equal v1 − v2_new.
    expect_close(f.zm() * (i1 - f.half_y() * v1), v1 - v2_new);
}
}  // namespace

// Each case runs one backward step and then two forward steps, each from side-2 potentials
// displaced on conductor 0 only. It checks the written potential, the reported change, and which
// path wrote it.
TEST(ShuntLineSweep, StepsFollowChainRelationsOnEitherPath) {
    struct Case {
        const char* name;
        int n;
        bool bind;
        bool pointer_path;
        // 5 is the modulus of either offset; 4 is the larger of its components, which the
        // one-conductor stored-pointer path is expected to report.
        double measure;  // of a change by (3, 4) or by (-4, 3)
    };
    const Case cases[] = {
        {"one conductor, bound", 1, true, true, 4.0},
        {"one conductor, never bound", 1, false, false, 5.0},
        {"three conductors, bound", 3, true, false, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShuntFeeder f(c.n);
        if (c.bind) f.bind();
        ShuntLine& l = *f.line;
        // Stale currents of the line's own ports must not enter the downstream sums.
        for (Port& p : l.ports) p.current = C(99.0, 99.0);
        l.backward_step();
        expect_backward_physics(f);

        // Place the present side-2 potential away from what the step will write, the larger
        // component once imaginary and once real.
        const Vector v1 = potentials_of(l.side1), i1 = currents_of(l.side1);
        // The potential the forward step should write, from the forward relation and the currents
        // the backward step left behind.
        const Vector v2_new = v1 - f.zm() * (i1 - f.half_y() * v1);
        for (const C offset : {C(3.0, 4.0), C(-4.0, 3.0)}) {
            SCOPED_TRACE(offset);
            Vector old = v2_new;
            // Only conductor 0 is displaced, so the reported change comes from that offset alone.
            old[0] -= offset;
            set_potentials(l.side2, old);
            // Reads the node's own stored value directly, not through any link to a solver.
            const C own_before = l.side2[0]->connection->potential.value;

            EXPECT_NEAR(l.forward_step(), c.measure, 1e-9);
            const Vector v2 = potentials_of(l.side2);
            expect_forward_physics(f, v2);
            expect_close(v2, v2_new);
            // Only the stored-pointer path leaves the own value as it was, since that path writes
            // only the solver's copy.
            EXPECT_EQ(l.side2[0]->connection->potential.value == own_before, c.pointer_path);
        }
    }
}

// Whatever happened to the nodes or the binding since the pointers were stored, the steps stay
// correct and never go through a stale pointer.
TEST(ShuntLineSweep, OneConductorStepsCheckTheirStoredPointers) {
    // Only the case bound again to a newer solver keeps valid pointers. Every other change is
    // expected to send the steps to the general path while the same physics still holds.
    struct Case {
        const char* name;
        bool bind_first;
        std::function<void(ShuntFeeder&)> change;
        bool pointer_path;
    };
    const Case cases[] = {
        {"bound again to a newer solver", true, [](ShuntFeeder& f) { f.binding = std::make_unique<Binding>(*f.net); }, true},
        {"side-2 node held at zero before binding", false,
         [](ShuntFeeder& f) {
             // A node held at zero before binding gets no solver entry.
             f.attach<PotentialRef>(*f.line->side2[0]);
             f.bind();
         },
         false},
        {"side-1 node held at zero before binding", false,
         [](ShuntFeeder& f) {
             f.attach<PotentialRef>(*f.line->side1[0]);
             f.bind();
         },
         false},
        {"side-2 node held at zero since", true, [](ShuntFeeder& f) { f.attach<PotentialRef>(*f.line->side2[0]); }, false},
        {"load joined at side 2 since", true,
         [](ShuntFeeder& f) { f.attach<Ground>(*f.line->side2[0]).ports[0].current = C(7.0, 7.0); }, false},
        {"side-2 node absorbed by another node since", true,
         [](ShuntFeeder& f) {
             f.extras.push_back(std::make_unique<Ground>());
             join(f.extras.back()->ports[0], *f.line->side2[0]);
         },
         false},
        {"side-1 node absorbed by another node since", true,
         [](ShuntFeeder& f) {
             f.extras.push_back(std::make_unique<Ground>());
             join(f.extras.back()->ports[0], *f.line->side1[0]);
         },
         false},
        {"load disconnected at side 2 since", true,
         [](ShuntFeeder& f) { f.line->side2[0]->connection->remove_port(&f.loads->ports[1]); }, false},
        {"nodes bound by another network, old solver gone", true,
         [](ShuntFeeder& f) {
             // The other network covers the buses that share the line's nodes, so those nodes are
             // linked into the other solver.
             f.other_net = std::make_unique<ElectricalNetwork>(std::vector<Element*>{f.upstream.get(), f.loads.get()});
             f.other_binding = std::make_unique<Binding>(*f.other_net);
             // The line's parameters let go of the values that go away, as a solver going away has
             // them do; its stored pointers are left as they were.
             ADVector none;
             int index = 0;
             f.line->bind_parameters(none, f.binding->p_values, index);
             f.binding.reset();
         },
         false},
        {"unbound, solver gone", true,
         [](ShuntFeeder& f) {
             // unbind drops the links before the solver is destroyed.
             f.net->unbind();
             f.binding.reset();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShuntFeeder f(1);
        if (c.bind_first) f.bind();
        c.change(f);
        // one_conductor_pointers_valid must agree with the path the steps are expected to take.
        EXPECT_EQ(f.line->one_conductor_pointers_valid(), c.pointer_path);
        ShuntLine& l = *f.line;
        for (Port& p : l.ports) p.current = C(99.0, 99.0);
        l.backward_step();
        expect_backward_physics(f);
        const C own_before = l.side2[0]->connection->potential.value;
        const double change = l.forward_step();
        // Whatever the scenario, the reported change must be a finite number.
        EXPECT_TRUE(std::isfinite(change));
        const Connection& node = *l.side2[0]->connection;
        // A node held at zero keeps reading zero; the written value lands in its own value.
        const Vector written = Vector::Constant(1, node.is_zero ? node.potential.value : node.get_potential());
        expect_forward_physics(f, written);
        EXPECT_EQ(node.potential.value == own_before, c.pointer_path);
    }
}

// A NaN in either component of a change must reach the sweep, whichever conductor it is in.
TEST(LineSweep, ForwardStepReportsNaNChange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<double()> run;
    };
    const Case cases[] = {
        {"shunt, one conductor through stored pointers",
         [&] {
             ShuntFeeder f(1);
             f.bind();
             // The imaginary part of the present side-2 potential becomes NaN, so the change
             // against the written value is NaN.
             f.line->side2[0]->connection->set_potential(C(228.0, nan));
             return f.line->forward_step();
         }},
        {"shunt, three conductors, NaN before a larger change",
         [&] {
             ShuntFeeder f(3);
             f.line->side2[0]->connection->set_potential(C(f.line->side2[0]->connection->get_potential().real(), nan));
             // Conductor 2 then gives a change near 1e6; the result must still be NaN, so a NaN
             // once seen must not be replaced by a larger finite change.
             f.line->side2[2]->connection->set_potential(C(1e6, 0.0));
             return f.line->forward_step();
         }},
        {"simplified, NaN before a larger change",
         [&] {
             SimplifiedLine l(3, kFullZ.data());
             set_potentials(l.side1, Vector::Constant(3, C(230.0, 0.0)));
             // Same check for the series-only line: NaN on conductor 0, a far larger finite change
             // on conductor 1.
             l.side2[0]->connection->set_potential(C(230.0, nan));
             l.side2[1]->connection->set_potential(C(1e6, 0.0));
             return l.forward_step();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::isnan(c.run()));
    }
}

// Checks that section updates reach scalar_b before binding and the solver's parameters after
// binding, and that the sweep uses the new values at once.
TEST(ShuntLine, UpdatesBeforeAndAfterBinding) {
    ShuntFeeder f(1);
    ShuntLine& l = *f.line;
    const C y1(0.0, 1e-3), z1(0.5, 0.5);
    l.update_line_parameters(&y1, &z1);
    EXPECT_EQ(l.scalar_b, z1);
    f.bind();
    EXPECT_EQ(as_std(f.binding->p_values), collected(l));
    // For one conductor the four 1×1 blocks fill pairs 0 to 3, so yg is pair 4, at doubles 8 and
    // 9.
    EXPECT_EQ(C(f.binding->p_values[8], f.binding->p_values[9]), -0.5 * y1);  // yg

    const C y2(0.0, 2e-3), z2(0.1, 0.9);
    l.update_line_parameters(&y2, &z2);
    EXPECT_EQ(as_std(f.binding->p_values), collected(l));
    EXPECT_EQ(C(f.binding->p_values[8], f.binding->p_values[9]), -0.5 * y2);
    // The sweep sees the new section at once.
    f.y = {y2};
    f.z = {z2};
    l.backward_step();
    expect_backward_physics(f);
}
