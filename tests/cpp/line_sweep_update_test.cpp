// The sweep keeps what its line steps derive from their parameters between sweeps and solves: a
// time series that updates lines between solves, in place or through the solver's parameters, must
// give what a fresh solver started at the same point gives, to the last bit.
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elements/branch.hpp"
#include "elements/bus.hpp"
#include "elements/line.hpp"
#include "elements/load.hpp"
#include "elements/voltage_source.hpp"
#include "solver_test_support.hpp"

namespace {
using C = std::complex<double>;

enum class Update { record, solver_parameters };

struct UpdateCase {
    std::string what;
    int n;
    bool shunt;
    Update update;
};

// n x n, row by row: a diagonal and a coupling, both scaled by s.
std::vector<C> coupled(int n, C diagonal, C coupling, double s) {
    std::vector<C> m(static_cast<std::size_t>(n * n), coupling * s);
    for (int k = 0; k < n; ++k) m[static_cast<std::size_t>(k * (n + 1))] = diagonal * s;
    return m;
}

std::vector<C> impedance(int n, double s) { return coupled(n, C(0.12, 0.05), C(0.03, 0.012), s); }
std::vector<C> admittance(int n) { return coupled(n, C(0.0, 4e-5), C(0.0, -1e-5), 1.0); }

// A source of n phases (neutral held at zero), a line of n conductors and a star load of n phases
// at its far end whose neutral shares the source's.
struct Radial {
    std::vector<std::unique_ptr<Element>> owned;
    SimplifiedLine* series = nullptr;
    ShuntLine* shunt = nullptr;
    std::unique_ptr<ElectricalNetwork> network;

    // foreign, when given, is an element outside the network whose first n ports join side 2;
    // extra_buses more buses of the network join side 2 too.
    Radial(int n, bool with_shunt, Element* foreign = nullptr, int extra_buses = 0) {
        std::vector<Element*> list;
        auto add = [&](std::unique_ptr<Element> e) {
            owned.push_back(std::move(e));
            list.push_back(owned.back().get());
            return owned.back().get();
        };
        std::vector<C> u, powers;
        for (int k = 0; k < n; ++k) {
            u.push_back(std::polar(230.0, -2.0 * std::acos(-1.0) * k / 3.0));
            powers.push_back(C(2000.0 + 500.0 * k, 600.0));
        }
        Element* source = add(std::make_unique<VoltageSource>(n + 1, u.data()));
        Element* earth = add(std::make_unique<PotentialRef>());
        earth->ports[0].connection->merge(source->ports[static_cast<std::size_t>(n)].connection);
        Element* near = add(std::make_unique<Bus>(n, u.data()));
        Branch* line = nullptr;
        if (with_shunt) {
            const std::vector<C> y = admittance(n), z = impedance(n, 1.0);
            shunt = static_cast<ShuntLine*>(add(std::make_unique<ShuntLine>(n, y.data(), z.data())));
            line = shunt;
        } else {
            const std::vector<C> z = impedance(n, 1.0);
            series = static_cast<SimplifiedLine*>(add(std::make_unique<SimplifiedLine>(n, z.data())));
            line = series;
        }
        Element* far = add(std::make_unique<Bus>(n, u.data()));
        Element* load = add(std::make_unique<PowerLoad>(n + 1, powers.data()));
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
            near->ports[k].connection->merge(source->ports[k].connection);
            near->ports[k].connection->merge(line->side1[k]->connection);
            far->ports[k].connection->merge(line->side2[k]->connection);
            far->ports[k].connection->merge(load->ports[k].connection);
        }
        earth->ports[0].connection->merge(load->ports[static_cast<std::size_t>(n)].connection);
        if (with_shunt) {
            Element* ground = add(std::make_unique<Ground>());
            Element* ground_ref = add(std::make_unique<PotentialRef>());
            ground->ports[0].connection->merge(ground_ref->ports[0].connection);
            ground->ports[0].connection->merge(shunt->ground_port->connection);
        }
        if (foreign != nullptr)
            for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
                line->side2[k]->connection->merge(foreign->ports[k].connection);
        for (int b = 0; b < extra_buses; ++b) {
            Element* bus = add(std::make_unique<Bus>(n, u.data()));
            for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
                line->side2[k]->connection->merge(bus->ports[k].connection);
        }
        network = std::make_unique<ElectricalNetwork>(std::move(list));
    }

    int conductors() const { return static_cast<int>((series ? series->side1 : shunt->side1).size()); }

    // Updates the line in place, through its record.
    void update(double s) {
        const int n = conductors();
        const std::vector<C> z = impedance(n, s);
        if (series) {
            series->update_line_parameters(z.data());
        } else {
            const std::vector<C> y = admittance(n);
            shunt->update_line_parameters(y.data(), z.data());
        }
    }
};

// Writes the admittance of `from` into the values the solver's parameters hold for `to`, leaving
// the record's own values as they are.
void write_through_parameters(const SimplifiedLine& from, SimplifiedLine& to) {
    ASSERT_TRUE(to.y_line.linked);
    const Eigen::MatrixXcd y = from.y_line.get_value();
    for (Eigen::Index i = 0; i < y.rows(); ++i)
        for (Eigen::Index j = 0; j < y.cols(); ++j) {
            to.y_line.linked_value[2 * (i * y.cols() + j)] = y(i, j).real();
            to.y_line.linked_value[2 * (i * y.cols() + j) + 1] = y(i, j).imag();
        }
}

// The same for the seven admittance records of a shunt line.
void write_through_parameters(const ShuntLine& from, ShuntLine& to) {
    const ComplexMatrixParameter* source[] = {&from.y11, &from.y12, &from.y21, &from.y22, &from.y2g, &from.y1g};
    ComplexMatrixParameter* target[] = {&to.y11, &to.y12, &to.y21, &to.y22, &to.y2g, &to.y1g};
    for (std::size_t m = 0; m < 6; ++m) {
        ASSERT_TRUE(target[m]->linked);
        const Eigen::MatrixXcd y = source[m]->get_value();
        for (Eigen::Index i = 0; i < y.rows(); ++i)
            for (Eigen::Index j = 0; j < y.cols(); ++j) {
                target[m]->linked_value[2 * (i * y.cols() + j)] = y(i, j).real();
                target[m]->linked_value[2 * (i * y.cols() + j) + 1] = y(i, j).imag();
            }
    }
    ASSERT_TRUE(to.yg.linked);
    const Eigen::VectorXcd g = from.yg.get_value();
    for (Eigen::Index i = 0; i < g.size(); ++i) {
        to.yg.linked_value[2 * i] = g[i].real();
        to.yg.linked_value[2 * i + 1] = g[i].imag();
    }
}

class LineUpdateBetweenSolves : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(LineUpdateBetweenSolves, GivesTheBitsOfAFreshSolver) {
    const UpdateCase& c = GetParam();
    Radial kept(c.n, c.shunt), twin(c.n, c.shunt);
    BackwardForward solver(kept.network.get());
    ASSERT_LE(solver.solve_load_flow(200, 1e-10).second, 1e-10);
    std::unique_ptr<BackwardForward> fresh;
    std::vector<C> before = node_potentials(*kept.network);
    // Back to an earlier value too: what was derived from it then must not be taken for current.
    for (const double s : {1.4, 0.6, 1.4, 1.0}) {
        SCOPED_TRACE("impedance x " + std::to_string(s));
        twin.update(s);
        if (c.update == Update::record)
            kept.update(s);
        else
            write_through_parameters(*twin.series, *kept.series);
        const VectorXd start = solver.variables;
        fresh.reset();
        fresh = std::make_unique<BackwardForward>(twin.network.get());
        ASSERT_EQ(fresh->variables.size(), start.size());
        fresh->set_variables(start.data());

        const std::pair<int, double> r = solver.solve_load_flow(200, 1e-10);
        const std::pair<int, double> expected = fresh->solve_load_flow(200, 1e-10);
        EXPECT_LE(r.second, 1e-10);
        EXPECT_EQ(r.first, expected.first);
        EXPECT_EQ(r.second, expected.second);
        for (Eigen::Index k = 0; k < start.size(); ++k) ASSERT_EQ(solver.variables[k], fresh->variables[k]) << k;
        for (std::size_t e = 0; e < kept.network->elements.size(); ++e)
            for (std::size_t p = 0; p < kept.network->elements[e]->ports.size(); ++p)
                ASSERT_EQ(kept.network->elements[e]->ports[p].current, twin.network->elements[e]->ports[p].current)
                    << "element " << e << ", port " << p;
        // The update did reach the result.
        const std::vector<C> now = node_potentials(*kept.network);
        EXPECT_GT(largest_difference(now, before), 1e-3);
        before = now;
    }
}

std::vector<UpdateCase> update_cases() {
    std::vector<UpdateCase> cases;
    for (int n = 1; n <= 5; ++n) {
        const std::string size = std::to_string(n) + " conductors";
        cases.push_back({"series line of " + size + " updated in place", n, false, Update::record});
        cases.push_back({"series line of " + size + " written through the solver's parameters", n, false,
                         Update::solver_parameters});
        cases.push_back({"shunt line of " + size + " updated in place", n, true, Update::record});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineUpdateBetweenSolves, ::testing::ValuesIn(update_cases()),
                         described_case<UpdateCase>);

// A shunt line written through the solver's parameters: its sweep derives its chain matrices from
// the admittances then, where an update derives them from the impedance and shunt admittance, so
// the two agree within rounding, not to the bit.
TEST(LineUpdateBetweenSolves, AShuntLineWrittenThroughTheSolversParametersIsFollowed) {
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(std::to_string(n) + " conductors");
        Radial kept(n, true), twin(n, true);
        BackwardForward solver(kept.network.get());
        ASSERT_LE(solver.solve_load_flow(200, 1e-10).second, 1e-10);
        std::vector<C> before = node_potentials(*kept.network);
        for (const double s : {1.4, 0.6, 1.0}) {
            SCOPED_TRACE("impedance x " + std::to_string(s));
            twin.update(s);
            write_through_parameters(*twin.shunt, *kept.shunt);
            BackwardForward fresh(twin.network.get());
            fresh.set_variables(solver.variables.data());
            ASSERT_LE(solver.solve_load_flow(200, 1e-10).second, 1e-10);
            ASSERT_LE(fresh.solve_load_flow(200, 1e-10).second, 1e-10);
            const std::vector<C> now = node_potentials(*kept.network);
            EXPECT_LE(largest_difference(now, node_potentials(*twin.network)), 1e-8);
            EXPECT_GT(largest_difference(now, before), 1e-3);
            before = now;
        }
    }
}

// A node may lose the port of an element outside the network between solves (the network stands):
// the lines' downstream sums must follow the node's port list as it is then, not as it was.
TEST(LineUpdateBetweenSolves, ANodeLosingAForeignPortBetweenSolves) {
    for (const bool shunt : {false, true}) {
        SCOPED_TRACE(shunt ? "shunt line" : "series line");
        const std::vector<C> powers(3, C(500.0, 100.0));
        auto foreign = std::make_unique<PowerLoad>(4, powers.data());
        for (Port& p : foreign->ports) p.current = C(7.0, -3.0);
        Radial kept(3, shunt, foreign.get()), twin(3, shunt);
        BackwardForward solver(kept.network.get());
        ASSERT_LE(solver.solve_load_flow(200, 1e-10).second, 1e-10);
        foreign.reset();
        kept.update(1.2);
        twin.update(1.2);
        BackwardForward fresh(twin.network.get());
        fresh.set_variables(solver.variables.data());
        EXPECT_EQ(solver.solve_load_flow(200, 1e-10), fresh.solve_load_flow(200, 1e-10));
        for (Eigen::Index k = 0; k < solver.variables.size(); ++k)
            ASSERT_EQ(solver.variables[k], fresh.variables[k]) << k;
    }
}

// A bus draws no current: buses joined to the line's far nodes change no bit of any solve, their
// currents being left out of the sums they would only add zero to.
TEST(SweepPassivePorts, BusesOnTheFarNodesChangeNoBit) {
    for (const bool shunt : {false, true})
        for (int n = 1; n <= 5; ++n) {
            SCOPED_TRACE(std::string(shunt ? "shunt" : "series") + " line of " + std::to_string(n) + " conductors");
            Radial plain(n, shunt), crowded(n, shunt, nullptr, 3);
            BackwardForward expected(plain.network.get()), solver(crowded.network.get());
            ASSERT_EQ(solver.variables.size(), expected.variables.size());
            for (const double s : {1.0, 1.3}) {
                plain.update(s);
                crowded.update(s);
                const std::pair<int, double> r = solver.solve_load_flow(200, 1e-10);
                ASSERT_LE(r.second, 1e-10);
                EXPECT_EQ(r, expected.solve_load_flow(200, 1e-10));
                for (Eigen::Index k = 0; k < solver.variables.size(); ++k)
                    ASSERT_EQ(solver.variables[k], expected.variables[k]) << k;
                for (std::size_t e = 0; e < plain.network->elements.size(); ++e)
                    for (std::size_t p = 0; p < plain.network->elements[e]->ports.size(); ++p)
                        ASSERT_EQ(crowded.network->elements[e]->ports[p].current,
                                  plain.network->elements[e]->ports[p].current)
                            << "element " << e << ", port " << p;
            }
        }
}

// Between solves a step called on its own reads the admittance as it stands, also when it was
// written through the solver's parameters after a solve, whether that solve converged or failed.
TEST(LineUpdateBetweenSolves, AStepOutsideASolveFollowsTheSolversParameters) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "after a failed solve" : "after a solve");
        Radial r(1, false);
        BackwardForward solver(r.network.get());
        if (fail) r.series->side2[0]->connection->set_potential(C(0.0, std::numeric_limits<double>::quiet_NaN()));
        EXPECT_EQ(failure_of(solver, 200, 1e-10), fail ? "2 NaN value encountered at iteration 1. " : "no exception");
        ASSERT_TRUE(r.series->y_line.linked);
        r.series->y_line.linked_value[0] = 2.0;  // z = 0.5 ohm
        r.series->y_line.linked_value[1] = 0.0;
        r.series->side1[0]->connection->set_potential(C(230.0, 0.0));
        r.series->side1[0]->current = C(10.0, 0.0);
        r.series->forward_step();
        EXPECT_EQ(r.series->side2[0]->connection->get_potential(), C(225.0, 0.0));
    }
}

// A node whose potential a refused solve left non-finite, on a bus listed before the switch that
// imposes it: the first sweep still sees it after the bus's step and refuses, although the switch
// then imposes a finite value over it (and the next solve goes through).
TEST(SweepPotentialChecks, ANodeReadBeforeItsDriverIsSeenInTheFirstSweep) {
    const C u(230.0, 0.0);
    VoltageSource source(2, &u);
    PotentialRef earth;
    Bus near(1, &u), far(1, &u);
    Switch closed(1);
    earth.ports[0].connection->merge(source.ports[1].connection);
    near.ports[0].connection->merge(source.ports[0].connection);
    near.ports[0].connection->merge(closed.side1[0]->connection);
    far.ports[0].connection->merge(closed.side2[0]->connection);
    ElectricalNetwork network({&source, &earth, &near, &far, &closed});
    BackwardForward solver(&network);
    ASSERT_EQ(solver.solve_load_flow(10, 1e-10).second, 0.0);
    for (const C bad : {C(std::numeric_limits<double>::quiet_NaN(), 0.0), C(0.0, HUGE_VAL)}) {
        SCOPED_TRACE(bad);
        far.ports[0].connection->set_potential(bad);
        EXPECT_EQ(failure_of(solver, 10, 1e-10), "2 NaN value encountered at iteration 1. ");
        EXPECT_EQ(far.ports[0].connection->get_potential(), u);
        EXPECT_EQ(solver.solve_load_flow(10, 1e-10), std::make_pair(1, 0.0));
    }
}

}  // namespace
