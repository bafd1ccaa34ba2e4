// The bound each galvanically joined part of a network gets: the largest voltage any source carries
// to it across windings in the direction of their ratio, its own sources included, never without end
// around a ring of ratios, and for islands.
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_names.hpp"
#include "elements/branch.hpp"
#include "elements/bus.hpp"
#include "elements/three_phase_transformer.hpp"
#include "elements/transformer.hpp"
#include "elements/voltage_regulator.hpp"
#include "elements/voltage_source.hpp"
#include "network/network.hpp"
#include "solvers/voltage_bounds.hpp"

namespace {
using C = std::complex<double>;

void join(Port& a, Port& b) { a.connection->merge(b.connection); }

// Elements kept alive together, and named ports to probe.
struct Net {
    std::vector<std::unique_ptr<Element>> owned;
    std::vector<Element*> list;
    std::vector<std::pair<std::string, Port*>> probes;

    template <class T, class... Args>
    T* add(Args&&... args) {
        owned.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        list.push_back(owned.back().get());
        return static_cast<T*>(owned.back().get());
    }
    // A single-phase source of v volts, its return held at zero: its phase port.
    Port& source(double v) {
        const C u(v, 0.0);
        auto* s = add<VoltageSource>(2, &u);
        join(s->ports[1], add<PotentialRef>()->ports[0]);
        return s->ports[0];
    }
    // A two-port winding element (transformer, regulator) from the phase port `from` (return held at
    // zero) to a new phase port whose return is held at zero too.
    Port& wind(Element* e, Port& from) {
        join(from, e->ports[0]);
        join(e->ports[1], add<PotentialRef>()->ports[0]);
        join(e->ports[3], add<PotentialRef>()->ports[0]);
        return e->ports[2];
    }
    Port& unit(Port& from, double k) { return wind(add<SingleTransformer>(C(0.01, 0.02), C(0.0, 0.0), C(k, 0.0)), from); }
    // A unit of ratio k from the phase port `from` to the phase port `to`, both returns held at zero.
    void unit_between(Port& from, Port& to, double k) {
        auto* t = add<SingleTransformer>(C(0.01, 0.02), C(0.0, 0.0), C(k, 0.0));
        join(from, t->ports[0]);
        join(t->ports[1], add<PotentialRef>()->ports[0]);
        join(to, t->ports[2]);
        join(t->ports[3], add<PotentialRef>()->ports[0]);
    }
    // A unit of ratio k whose secondary is on `to`: its new primary phase port, return held at zero.
    Port& unit_back(Port& to, double k) {
        auto* t = add<SingleTransformer>(C(0.01, 0.02), C(0.0, 0.0), C(k, 0.0));
        join(to, t->ports[2]);
        join(t->ports[1], add<PotentialRef>()->ports[0]);
        join(t->ports[3], add<PotentialRef>()->ports[0]);
        return t->ports[0];
    }
    void probe(const std::string& name, Port& p) { probes.emplace_back(name, &p); }
};

// The bounds from the parameters the elements hold now, as a solver built now would have them.
const std::vector<double>& bounds_now(VoltageBounds& bounds, ElectricalNetwork& network) {
    return bounds.node_bounds(network.get_initial_values().second.data());
}

double bound_at(const ElectricalNetwork& network, const std::vector<double>& bounds, const Port& p) {
    for (std::size_t k = 0; k < network.connections.size(); ++k)
        if (network.connections[k].get() == p.connection.get()) return bounds[k];
    ADD_FAILURE() << "no such node";
    return 0.0;
}

struct Case {
    std::string what;
    std::function<void(Net&)> build;
    std::vector<double> expected;  // one per probe, in order
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.what; }

class PartBounds : public ::testing::TestWithParam<Case> {};

TEST_P(PartBounds, FollowTheSourcesThroughTheRatios) {
    const Case& c = GetParam();
    Net net;
    c.build(net);
    ElectricalNetwork network(std::vector<Element*>(net.list));
    VoltageBounds bounds(network);
    const std::vector<double>& b = bounds_now(bounds, network);
    ASSERT_EQ(b.size(), network.connections.size());
    ASSERT_EQ(net.probes.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k)
        EXPECT_NEAR(bound_at(network, b, *net.probes[k].second), c.expected[k], 1e-12 * c.expected[k])
            << net.probes[k].first;
}

const double sqrt3 = 1.7320508075688772;

INSTANTIATE_TEST_SUITE_P(
    Cases, PartBounds,
    ::testing::Values(
        Case{"a step-down unit carries its ratio",
             [](Net& n) {
                 Port& mv = n.source(7200);
                 n.probe("MV", mv);
                 n.probe("LV", n.unit(mv, 1.0 / 30));
             },
             {7200, 240}},
        Case{"a step-up fed from its low side",
             [](Net& n) {
                 Port& lv = n.source(240);
                 n.probe("LV", lv);
                 n.probe("MV", n.unit(lv, 30));
             },
             {240, 7200}},
        Case{"units in parallel on other taps give the larger and lift nothing around their ring",
             [](Net& n) {
                 Port& mv = n.source(7200);
                 Port& lv = n.unit(mv, 1.0 / 30);
                 n.unit_between(mv, lv, 1.0 / 25);
                 n.probe("MV", mv);
                 n.probe("LV", lv);
             },
             {7200, 288}},
        Case{"a ring of three units multiplying by eight lifts each part once",
             [](Net& n) {
                 Port& a = n.source(100);
                 Port& b = n.unit(a, 2);
                 Port& c = n.unit(b, 2);
                 n.unit_between(c, a, 2.0);  // back to the source's part
                 n.probe("a", a);
                 n.probe("b", b);
                 n.probe("c", c);
             },
             // b and c are each one winding from the source's part: b takes x 2 from a, c / 2 through
             // the unit back; then the unit from b to c passes b's 200 V once, and nothing goes back.
             {100, 200, 400}},
        Case{"two sources' parts pass their own voltages to each other once",
             [](Net& n) {
                 Port& a = n.source(230);
                 Port& b = n.source(230);
                 n.unit_between(a, b, 2.0);
                 n.probe("a", a);
                 n.probe("b", b);
             },
             {230, 460}},
        Case{"a part's own small source lowers nothing a larger one carries in",
             [](Net& n) {
                 Port& mv = n.source(20e3);
                 Port& mid = n.unit(mv, 0.5);
                 Port& lv = n.unit(mid, 230 / 10e3);
                 join(lv, n.source(0.0));
                 n.probe("10 kV", mid);
                 n.probe("230 V", lv);
             },
             {10e3, 230}},
        Case{"a larger source carried through a part with a small source of its own",
             [](Net& n) {
                 Port& mv = n.source(20e3);
                 Port& mid = n.unit(mv, 0.5);
                 join(mid, n.source(1.0));
                 n.probe("beyond", n.unit(mid, 230 / 10e3));
             },
             {230}},
        Case{"each of two sources carries its voltage along the chain both ways",
             [](Net& n) {
                 Port& a = n.source(100);
                 Port& b = n.unit(a, 2);
                 Port& c = n.unit(b, 2);
                 Port& d = n.unit(c, 2);
                 join(d, n.source(10));
                 n.probe("a", a);
                 n.probe("b", b);
                 n.probe("d", d);
             },
             {100, 200, 800}},
        Case{"a chain of twenty units in series",
             [](Net& n) {
                 Port* p = &n.source(7200);
                 for (int k = 0; k < 10; ++k) p = &n.unit(n.unit(*p, 1.0 / 30), 30);
                 n.probe("end", *p);
             },
             {7200}},
        Case{"a regulator whose neutral is held at zero: two parts",
             [](Net& n) {
                 Port& primary = n.source(230);
                 auto* r = n.add<SingleVoltageRegulator>(C(0.01, 0.02), C(0.0, 0.0), 235.0, 0.1, 100.0, 0.0);
                 join(primary, r->ports[0]);
                 join(r->ports[1], n.add<PotentialRef>()->ports[0]);
                 n.probe("primary", primary);
                 n.probe("secondary", r->ports[2]);
             },
             {230, 253}},
        Case{"a regulator whose free neutral joins its sides: one part, lifted once",
             [](Net& n) {
                 const C u(230.0, 0.0);
                 auto* s = n.add<VoltageSource>(2, &u);
                 auto* r = n.add<SingleVoltageRegulator>(C(0.01, 0.02), C(0.0, 0.0), 235.0, 0.1, 100.0, 0.0);
                 join(s->ports[0], r->ports[0]);
                 join(s->ports[1], r->ports[1]);
                 n.probe("primary", s->ports[0]);
                 n.probe("secondary", r->ports[2]);
             },
             {253, 253}},
        Case{"a Dyn11 unit: k times the square root of three",
             [](Net& n) {
                 const C a = std::polar(1.0, -2.0943951023931957);
                 const C u[3] = {11547.0, 11547.0 * a, 11547.0 * a * a};
                 auto* s = n.add<VoltageSource>(4, u);
                 join(s->ports[3], n.add<PotentialRef>()->ports[0]);
                 auto* t = n.add<ThreePhaseTransformer>(3, 4, "D", "y", C(0.01, 0.02), C(0.0, 0.0), 0.01155, 11);
                 for (int c = 0; c < 3; ++c) join(s->ports[c], t->ports[c]);
                 join(t->ports[6], n.add<PotentialRef>()->ports[0]);
                 n.probe("HV", s->ports[0]);
                 n.probe("LV", t->ports[3]);
             },
             {3 * 11547.0, 3 * 11547.0 * 0.01155 * sqrt3}},
        Case{"a centre-tap unit among six, an island behind an open switch",
             [](Net& n) {
                 Port& mv = n.source(7200);
                 for (int k = 0; k < 6; ++k) {
                     auto* t = n.add<CenterTransformer>(C(0.05, 0.08), C(0.0, 0.0), 240.0 / 7200);
                     join(mv, t->ports[0]);
                     join(t->ports[1], n.add<PotentialRef>()->ports[0]);
                     join(t->ports[4], n.add<PotentialRef>()->ports[0]);
                     if (k == 5) n.probe("service", t->ports[2]);
                 }
                 auto* open = n.add<OpenSwitch>(1);
                 join(mv, open->ports[0]);
                 n.probe("MV", mv);
                 n.probe("island", open->ports[1]);
             },
             {240, 7200, 7200 * 1e-5}}),
    described_case<Case>);

// The values come from the parameter vector given (a solver's own copy), wherever the elements'
// records now point.
TEST(PartBounds, FollowRatiosAndVoltagesOfTheVectorGiven) {
    Net n;
    const C u(7200.0, 0.0);
    auto* s = n.add<VoltageSource>(2, &u);
    join(s->ports[1], n.add<PotentialRef>()->ports[0]);
    auto* t = n.add<SingleTransformer>(C(0.01, 0.02), C(0.0, 0.0), C(1.0 / 30, 0.0));
    Port& lv = n.wind(t, s->ports[0]);
    ElectricalNetwork network(std::vector<Element*>(n.list));
    VoltageBounds bounds(network);
    const std::vector<double> first = network.get_initial_values().second;
    EXPECT_NEAR(bound_at(network, bounds.node_bounds(first.data()), lv), 240.0, 1e-9);
    t->update_transformer_parameters(C(0.01, 0.02), C(0.0, 0.0), 0.0, 1.0 / 20);  // |k| counts
    EXPECT_NEAR(bound_at(network, bounds_now(bounds, network), lv), 360.0, 1e-9);
    const C higher(14400.0, 0.0);
    s->update_voltages(&higher);
    EXPECT_NEAR(bound_at(network, bounds_now(bounds, network), lv), 720.0, 1e-9);
    EXPECT_NEAR(bound_at(network, bounds.node_bounds(first.data()), lv), 240.0, 1e-9);
}

// On a tree of units and regulators every source's path to a part is the only one: the bound is the
// largest voltage any source carries along it, worked out here source by source.
TEST(PartBounds, OnATreeEverySourceCountsAlongItsPath) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ratio(0.2, 5.0);
    for (int round = 0; round < 20; ++round) {
        Net n;
        const int parts = 40;
        std::vector<Port*> port(parts);
        std::vector<std::vector<std::pair<int, double>>> next(parts);  // (part, factor from this one)
        std::vector<double> own(parts, 0.0);
        port[0] = &n.source(1000.0);
        own[0] = 1000.0;
        for (int p = 1; p < parts; ++p) {
            const int q = static_cast<int>(rng() % static_cast<unsigned>(p));
            if (rng() % 5 == 0) {
                // A regulator: up to 1 + u_range forward, 1 / (1 - u_range) back, whose product
                // exceeds 1: nothing may come back to a part along its own path.
                const double range = 0.05 + 0.1 * ratio(rng) / 5.0;
                port[p] = &n.wind(n.add<SingleVoltageRegulator>(C(0.01, 0.02), C(0.0, 0.0), 230.0, range, 100.0, 0.0),
                                  *port[q]);
                next[q].emplace_back(p, 1.0 + range);
                next[p].emplace_back(q, 1.0 / (1.0 - range));
            } else {
                const double k = ratio(rng);
                const bool back = rng() % 2 == 0;
                port[p] = back ? &n.unit_back(*port[q], k) : &n.unit(*port[q], k);
                next[q].emplace_back(p, back ? 1.0 / k : k);
                next[p].emplace_back(q, back ? k : 1.0 / k);
            }
            if (rng() % 4 == 0) {
                own[p] = rng() % 3 == 0 ? 0.0 : 1000.0 * ratio(rng);
                join(*port[p], n.source(own[p]));
            }
        }
        std::vector<double> expected(parts, 0.0);
        for (int s = 0; s < parts; ++s) {
            if (own[s] == 0.0) continue;
            std::vector<std::pair<int, double>> stack{{s, own[s]}};
            std::vector<char> seen(parts, 0);
            seen[s] = 1;
            while (!stack.empty()) {
                const auto [p, v] = stack.back();
                stack.pop_back();
                expected[p] = std::max(expected[p], v);
                for (const auto& [q, f] : next[p])
                    if (!seen[q]) {
                        seen[q] = 1;
                        stack.emplace_back(q, v * f);
                    }
            }
        }
        ElectricalNetwork network(std::vector<Element*>(n.list));
        VoltageBounds bounds(network);
        const std::vector<double>& b = bounds_now(bounds, network);
        for (int p = 0; p < parts; ++p)
            EXPECT_NEAR(bound_at(network, b, *port[p]), expected[p], 1e-12 * expected[p]) << "round " << round << ", part " << p;
    }
}

// Where no source reaches, and where those that reach impose nothing, the refusals speak of an island.
TEST(PartBounds, SayWhichPartsNoSourceFeeds) {
    Net n;
    Port& fed = n.source(230);
    Port& silent = n.source(0.0);
    auto* open = n.add<OpenSwitch>(1);
    join(fed, open->ports[0]);
    ElectricalNetwork network(std::vector<Element*>(n.list));
    VoltageBounds bounds(network);
    const auto index = [&](const Port& p) {
        for (std::size_t k = 0; k < network.connections.size(); ++k)
            if (network.connections[k].get() == p.connection.get()) return k;
        return network.connections.size();
    };
    bounds_now(bounds, network);
    const struct {
        const char* what;
        const Port& port;
        bool reached, unfed;
    } cases[] = {{"fed", fed, true, false}, {"at 0 V", silent, true, true}, {"island", open->ports[1], false, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(bounds.reached(index(c.port)), c.reached) << c.what;
        EXPECT_EQ(bounds.unfed(index(c.port)), c.unfed) << c.what;
    }
}

// Every source out: the parts are judged all the same, at the scale the network was built for (its
// start potentials, or its sources' voltages then); without any scale, nothing is judged.
TEST(PartBounds, WithoutASourceVoltageTheBuildSetsTheScale) {
    const struct {
        const char* what;
        double bus_start, source_start, expected;
    } cases[] = {{"a bus started at 230 V", 230.0, 0.0, 230e-5},
                 {"a source built at 400 V", 0.0, 400.0, 400e-5},
                 {"everything at 0 V", 0.0, 0.0, HUGE_VAL}};
    for (const auto& c : cases) {
        Net n;
        Port& phase = n.source(c.source_start);
        const C start[] = {C(0.0, c.bus_start), C(0.0, 0.0)};
        auto* bus = n.add<Bus>(2, start);
        join(bus->ports[0], phase);  // the bus's start potential stays
        Port& far = n.unit(phase, 30);
        ElectricalNetwork network(std::vector<Element*>(n.list));
        VoltageBounds bounds(network);
        const C out(0.0, 0.0);
        static_cast<VoltageSource*>(n.list[0])->update_voltages(&out);
        const std::vector<double>& b = bounds_now(bounds, network);
        ASSERT_EQ(b.size(), network.connections.size()) << c.what;
        EXPECT_DOUBLE_EQ(bound_at(network, b, phase), c.expected) << c.what;
        EXPECT_DOUBLE_EQ(bound_at(network, b, far), c.expected) << c.what;
        EXPECT_TRUE(bounds.unfed(0)) << c.what;
    }
}
}  // namespace
