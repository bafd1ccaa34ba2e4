#pragma once
// Synthetic three-phase four-wire radial feeders, shared by the solver tests and the benchmarks.
//
// A star source (neutral held at zero by a potential reference) feeds bus 0; every other bus hangs
// from its parent bus (k - 1) / branching through a four-conductor line whose side 1 is the parent.
// Lines alternate between series-impedance and pi-section (shunt) lines; the shunt lines' ground
// ports share one node held at zero. Every bus carries one load, the load kinds of the options taken
// in turn (by default the six constant-load kinds; star on the four conductors, delta on the three
// phases), with unbalanced phases. A flexible load has a volt-var parameter of its own.
// Elements are listed source first, then bus by bus (the bus, the line feeding it, its load), so
// that every line comes after the line feeding its side 1. Optionally every n-th bus is fed through
// a YNyn0 transformer of ratio 1 instead of a line, its LV neutral held at zero.
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "elements/bus.hpp"
#include "elements/flexible_load.hpp"
#include "elements/line.hpp"
#include "elements/load.hpp"
#include "elements/three_phase_transformer.hpp"
#include "elements/transformer.hpp"
#include "elements/voltage_source.hpp"
#include "network/network.hpp"

namespace feeder {

using Complex = std::complex<double>;

enum class LoadKind { power, delta_power, current, delta_current, admittance, delta_admittance, flexible };

struct Options {
    int buses = 12;
    int branching = 2;           // children per bus
    double total_power = 90e3;   // W drawn by all loads together (before updates)
    double power_factor = 0.95;  // inductive
    bool shunt_lines = true;     // every second line a pi section; false: series lines only
    int transformer_every = 0;   // buses k > 0 with k % transformer_every == 0 hang from a transformer
    std::string projection = "euclidean";  // of the flexible loads' parameters
    // What hangs off the feeder for Newton's run-away check to judge.
    //   island: behind an open switch on phase a and the neutral of the last bus, an earthed island
    //     bus with a 100 W load: at loose tolerances its run-away stays within a million times its
    //     bound, so the screen suspects it and the confirmation has to refuse it.
    //   cubic_star: behind a line of 0.1 + 0.05j ohm a phase from bus 0, a star load of 3000 (1, a,
    //     a^2) VA whose star point is a bus of its own: its balance falls as 1/|U|^3, and no load flow
    //     exists.
    //   cut_off_star: there, productions of 3, 1 and 2 kW cut off above 250 V (alpha 0.5), whose
    //     currents fall exponentially far out; their load flow lies at 101 V.
    //   double_root: on the phases of bus 0, a star load whose star point, a bus of its own, has a
    //     double root at 5 kV: a true load flow beyond the bound that Newton's steps approach at half a
    //     step.
    enum class Tail { none, island, cubic_star, cut_off_star, double_root } tail = Tail::none;
    // Taken in turn, bus by bus.
    std::vector<LoadKind> load_kinds{LoadKind::power,         LoadKind::delta_power, LoadKind::current,
                                     LoadKind::delta_current, LoadKind::admittance,  LoadKind::delta_admittance};
};

inline bool is_delta(LoadKind kind) {
    return kind == LoadKind::delta_power || kind == LoadKind::delta_current || kind == LoadKind::delta_admittance;
}

struct LoadEntry {
    LoadBase* load;
    LoadKind kind;
    std::vector<Complex> base;  // the values at construction

    // Writes base * factor into the load through its records.
    void scale(double factor) const {
        std::vector<Complex> v(base);
        for (Complex& x : v) x *= factor;
        switch (kind) {
            case LoadKind::power:
                static_cast<PowerLoad*>(load)->update_powers(v.data());
                break;
            case LoadKind::delta_power:
                static_cast<DeltaPowerLoad*>(load)->update_powers(v.data());
                break;
            case LoadKind::current:
                static_cast<CurrentLoad*>(load)->update_currents(v.data());
                break;
            case LoadKind::delta_current:
                static_cast<DeltaCurrentLoad*>(load)->update_currents(v.data());
                break;
            case LoadKind::admittance:
                static_cast<AdmittanceLoad*>(load)->update_admittances(v.data());
                break;
            case LoadKind::delta_admittance:
                static_cast<DeltaAdmittanceLoad*>(load)->update_admittances(v.data());
                break;
            case LoadKind::flexible:
                static_cast<FlexibleLoad*>(load)->update_powers(v.data());
                break;
        }
    }
};

struct LineEntry {
    Branch* line;
    bool shunt;
    int parent;
    int child;
};

const double phase_voltage = 230.0;

inline std::vector<Complex> nominal_voltages() {
    const double a = 2.0 * std::acos(-1.0) / 3.0;
    return {std::polar(phase_voltage, 0.0), std::polar(phase_voltage, -a), std::polar(phase_voltage, a)};
}

// Series impedance of one section (ohm), 4 x 4 row by row: phases and neutral alike, coupled.
inline std::vector<Complex> section_impedance() {
    std::vector<Complex> z(16, Complex(0.0, 0.0015));
    for (int k = 0; k < 4; ++k) z[5 * k] = Complex(0.01, 0.004);
    return z;
}

// Shunt admittance of one section (S), 4 x 4 row by row.
inline std::vector<Complex> section_admittance() {
    std::vector<Complex> y(16, Complex(0.0, -1e-6));
    for (int k = 0; k < 4; ++k) y[5 * k] = Complex(0.0, 4e-6);
    return y;
}

inline void join(Port& keep, Port& other) { keep.connection->merge(other.connection); }

struct Feeder {
    std::vector<std::unique_ptr<FlexibleParameter>> parameters;  // outlive the loads that use them
    std::vector<std::unique_ptr<Element>> owned;
    VoltageSource* source = nullptr;
    std::vector<Bus*> buses;
    std::vector<LineEntry> lines;
    std::vector<LoadEntry> loads;
    std::vector<ThreePhaseTransformer*> transformers;
    Complex z2_transformer{0.01, 0.03};
    Complex ym_transformer{1e-6, -4e-6};
    std::vector<Complex> z_section = section_impedance();
    std::vector<Complex> y_section = section_admittance();
    std::unique_ptr<ElectricalNetwork> network;

    void scale_loads(double factor) const {
        for (const LoadEntry& l : loads) l.scale(factor);
    }

    // Writes z2 * factor, ym * factor and the ratio 1 into every transformer through its records.
    void scale_transformers(double factor) const {
        for (ThreePhaseTransformer* t : transformers)
            t->update_transformer_parameters(z2_transformer * factor, ym_transformer * factor, 1.0, 0.0);
    }

    template <class T, class... Args>
    T* add(std::vector<Element*>& list, Args&&... args) {
        owned.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        list.push_back(owned.back().get());
        return static_cast<T*>(owned.back().get());
    }
};

// Unbalanced phase shares of one bus, rotated from bus to bus; they sum to 3.
inline double phase_share(int bus, int phase) {
    static const double shares[3] = {1.0, 0.7, 1.3};
    return shares[(bus + phase) % 3];
}

inline std::unique_ptr<Feeder> build(const Options& options) {
    auto f = std::make_unique<Feeder>();
    std::vector<Element*> list;
    const std::vector<Complex> u = nominal_voltages();

    f->source = f->add<VoltageSource>(list, 4, u.data());
    auto* neutral_ref = f->add<PotentialRef>(list);
    auto* ground = f->add<Ground>(list);
    auto* ground_ref = f->add<PotentialRef>(list);
    join(ground->ports[0], ground_ref->ports[0]);

    const Complex bus_start[4] = {u[0], u[1], u[2], 0.0};
    const double p_bus = options.total_power / options.buses;
    const double q_ratio = std::tan(std::acos(options.power_factor));
    const double line_voltage = phase_voltage * std::sqrt(3.0);

    for (int k = 0; k < options.buses; ++k) {
        Bus* bus = f->add<Bus>(list, 4, bus_start);
        f->buses.push_back(bus);
        const int parent = (k - 1) / options.branching;
        if (k == 0) {
            for (int c = 0; c < 4; ++c) join(bus->ports[c], f->source->ports[c]);
            join(neutral_ref->ports[0], bus->ports[3]);
        } else if (options.transformer_every > 0 && k % options.transformer_every == 0) {
            auto* t = f->add<ThreePhaseTransformer>(list, 4, 4, "Y", "y", f->z2_transformer, f->ym_transformer, 1.0, 0);
            for (int c = 0; c < 4; ++c) {
                join(f->buses[parent]->ports[c], *t->side1[c]);
                join(bus->ports[c], *t->side2[c]);
            }
            join(f->add<PotentialRef>(list)->ports[0], bus->ports[3]);
            f->transformers.push_back(t);
        } else {
            const bool shunt = options.shunt_lines && k % 2 == 0;
            Branch* line = nullptr;
            if (shunt)
                line = f->add<ShuntLine>(list, 4, f->y_section.data(), f->z_section.data());
            else
                line = f->add<SimplifiedLine>(list, 4, f->z_section.data());
            for (int c = 0; c < 4; ++c) {
                join(f->buses[parent]->ports[c], *line->side1[c]);
                join(bus->ports[c], *line->side2[c]);
            }
            if (shunt) join(ground->ports[0], line->ports[8]);
            f->lines.push_back({line, shunt, parent, k});
        }

        const LoadKind kind = options.load_kinds[static_cast<std::size_t>(k) % options.load_kinds.size()];
        std::vector<Complex> values;
        for (int p = 0; p < 3; ++p) {
            const double pw = p_bus / 3.0 * phase_share(k, p);
            const Complex s(pw, pw * q_ratio);
            const double v = is_delta(kind) ? line_voltage : phase_voltage;
            switch (kind) {
                case LoadKind::power:
                case LoadKind::delta_power:
                case LoadKind::flexible:
                    values.push_back(s);
                    break;
                case LoadKind::current:
                case LoadKind::delta_current:
                    values.push_back(std::conj(s) / v);
                    break;
                case LoadKind::admittance:
                case LoadKind::delta_admittance:
                    values.push_back(std::conj(s) / (v * v));
                    break;
            }
        }
        LoadBase* load = nullptr;
        const int ports = is_delta(kind) ? 3 : 4;
        switch (kind) {
            case LoadKind::power:
                load = f->add<PowerLoad>(list, 4, values.data());
                break;
            case LoadKind::delta_power:
                load = f->add<DeltaPowerLoad>(list, 3, values.data());
                break;
            case LoadKind::current:
                load = f->add<CurrentLoad>(list, 4, values.data());
                break;
            case LoadKind::delta_current:
                load = f->add<DeltaCurrentLoad>(list, 3, values.data());
                break;
            case LoadKind::admittance:
                load = f->add<AdmittanceLoad>(list, 4, values.data());
                break;
            case LoadKind::delta_admittance:
                load = f->add<DeltaAdmittanceLoad>(list, 3, values.data());
                break;
            case LoadKind::flexible: {
                const double s_max = 1.3 * p_bus / 3.0;
                f->parameters.push_back(std::make_unique<FlexibleParameter>(
                    Control("constant", 0, 0, 0, 0, 0, 0), Control("q_u", 207, 220, 240, 253, 200, 1e-4),
                    Projection(options.projection, 200, 1e-5), s_max, -0.4 * s_max, 0.4 * s_max));
                FlexibleParameter* fp = f->parameters.back().get();
                load = f->add<FlexibleLoad>(list, 4, values.data(), std::vector<FlexibleParameter*>{fp, fp, fp});
                break;
            }
        }
        for (int c = 0; c < ports; ++c) join(bus->ports[c], load->ports[c]);
        f->loads.push_back({load, kind, values});
    }
    if (options.tail == Options::Tail::island) {
        Bus* last = f->buses.back();
        auto* open = f->add<OpenSwitch>(list, 2);
        const Complex start[2] = {u[0], 0.0};
        Bus* island = f->add<Bus>(list, 2, start);
        join(last->ports[0], *open->side1[0]);
        join(last->ports[3], *open->side1[1]);
        for (int c = 0; c < 2; ++c) join(island->ports[c], *open->side2[c]);
        join(island->ports[1], f->add<PotentialRef>(list)->ports[0]);
        const Complex s(100.0, 0.0);
        auto* load = f->add<PowerLoad>(list, 2, &s);
        for (int c = 0; c < 2; ++c) join(island->ports[c], load->ports[c]);
    }
    // A star load on the first three ports of `phases`, its star point a bus of its own.
    const auto floating_star = [&](Bus* phases, LoadBase* load) {
        const Complex zero(0.0, 0.0);
        Bus* point = f->add<Bus>(list, 1, &zero);
        for (int c = 0; c < 3; ++c) join(phases->ports[c], load->ports[c]);
        join(point->ports[0], load->ports[3]);
    };
    if (options.tail == Options::Tail::cubic_star || options.tail == Options::Tail::cut_off_star) {
        Bus* phases = f->add<Bus>(list, 3, u.data());
        const Complex z[9] = {{0.1, 0.05}, 0.0, 0.0, 0.0, {0.1, 0.05}, 0.0, 0.0, 0.0, {0.1, 0.05}};
        auto* line = f->add<SimplifiedLine>(list, 3, z);
        for (int c = 0; c < 3; ++c) {
            join(f->buses.front()->ports[c], *line->side1[c]);
            join(phases->ports[c], *line->side2[c]);
        }
        LoadBase* load = nullptr;
        if (options.tail == Options::Tail::cubic_star) {
            const Complex s[3] = {3000.0 * u[0] / phase_voltage, 3000.0 * u[1] / phase_voltage,
                                  3000.0 * u[2] / phase_voltage};
            load = f->add<PowerLoad>(list, 4, s);
        } else {
            f->parameters.push_back(std::make_unique<FlexibleParameter>(
                Control("p_max_u_production", 210, 220, 240, 250, 0.5, 1e-4), Control("constant", 0, 0, 0, 0, 1, 1e-4),
                Projection("euclidean", 1000, 1e-4), 3000, 0, 0));
            FlexibleParameter* fp = f->parameters.back().get();
            const Complex s[3] = {-3000.0, -1000.0, -2000.0};
            load = f->add<FlexibleLoad>(list, 4, s, std::vector<FlexibleParameter*>{fp, fp, fp});
        }
        floating_star(phases, load);
    }
    if (options.tail == Options::Tail::double_root) {
        // sum_i S_i (u_i / 230)^k for k = 0, 1, 2 fix a (U - 5000)^2 = 0 as the star point's equation.
        const double a = 20.0, z = 5000.0 / phase_voltage;
        const Complex moments[3] = {a, -2.0 * a * z, a * z * z};
        Complex s[3];
        for (int i = 0; i < 3; ++i) {
            s[i] = 0.0;
            for (int k = 0; k < 3; ++k) s[i] += moments[k] * std::pow(std::conj(u[i]) / phase_voltage, k) / 3.0;
        }
        floating_star(f->buses.front(), f->add<PowerLoad>(list, 4, s));
    }
    f->network = std::make_unique<ElectricalNetwork>(std::move(list));
    return f;
}

// A North-American service-transformer feeder: a 12.47 kV four-wire backbone (7.2 kV a phase, its
// neutral held at zero at the source) of `sections` buses in a chain, and `units` centre-tap units
// of 7.2 kV / 120-240 V spread over the backbone buses and the three phases in turn, each with its
// centre tap held at zero and a 120/240 V service bus carrying a split-phase constant-power load.
// Elements are listed source first, then section by section (the bus, the line feeding it, the
// units on it with their service bus, reference and load). With `generators`, that many service
// buses, spread evenly, also carry a 120/240 V generator (a source with its neutral on the centre
// tap) behind 0.05 + 0.1j ohm a conductor: a source of their own in a part that the backbone feeds
// through its unit.
inline std::unique_ptr<Feeder> build_service(int units, int sections = 100, int generators = 0) {
    auto f = std::make_unique<Feeder>();
    std::vector<Element*> list;
    const double a = 2.0 * std::acos(-1.0) / 3.0;
    const Complex u[3] = {std::polar(7200.0, 0.0), std::polar(7200.0, -a), std::polar(7200.0, a)};
    f->source = f->add<VoltageSource>(list, 4, u);
    auto* neutral_ref = f->add<PotentialRef>(list);
    const Complex bus_start[4] = {u[0], u[1], u[2], 0.0};
    // 100 m of overhead backbone: phases and neutral alike, coupled.
    std::vector<Complex> z(16, Complex(0.0, 0.016));
    for (int k = 0; k < 4; ++k) z[5 * k] = Complex(0.03, 0.08);
    const double k_unit = 240.0 / 7200.0;
    const Complex z2_unit(0.0554, 0.0785);
    const Complex ym_unit(2e-7, -1.5e-6);
    int placed = 0;
    for (int s = 0; s < sections; ++s) {
        Bus* bus = f->add<Bus>(list, 4, bus_start);
        f->buses.push_back(bus);
        if (s == 0) {
            for (int c = 0; c < 4; ++c) join(bus->ports[c], f->source->ports[c]);
            join(neutral_ref->ports[0], bus->ports[3]);
        } else {
            Branch* line = f->add<SimplifiedLine>(list, 4, z.data());
            for (int c = 0; c < 4; ++c) {
                join(f->buses[static_cast<std::size_t>(s - 1)]->ports[c], *line->side1[c]);
                join(bus->ports[c], *line->side2[c]);
            }
            f->lines.push_back({line, false, s - 1, s});
        }
        const int here = units * (s + 1) / sections - placed;
        for (int n = 0; n < here; ++n, ++placed) {
            const int phase = placed % 3;
            auto* unit = f->add<CenterTransformer>(list, z2_unit, ym_unit, k_unit);
            join(bus->ports[phase], unit->ports[0]);
            join(bus->ports[3], unit->ports[1]);
            const Complex half = 0.5 * k_unit * u[phase];
            const Complex service_start[3] = {half, -half, 0.0};
            Bus* service = f->add<Bus>(list, 3, service_start);
            for (int c = 0; c < 3; ++c) join(service->ports[c], unit->ports[2 + c]);
            join(f->add<PotentialRef>(list)->ports[0], service->ports[2]);
            // 3 kW at 0.95, shared unevenly between the two halves.
            const double share = 0.4 + 0.2 * ((placed % 5) / 4.0);
            const Complex s_unit(3000.0, 3000.0 * std::tan(std::acos(0.95)));
            std::vector<Complex> values{share * s_unit, (1.0 - share) * s_unit};
            auto* load = f->add<PowerLoad>(list, 3, values.data());
            for (int c = 0; c < 3; ++c) join(service->ports[c], load->ports[c]);
            f->loads.push_back({load, LoadKind::power, values});
            if (generators > 0 && (placed + 1) * generators / units != placed * generators / units) {
                auto* generator = f->add<VoltageSource>(list, 3, service_start);
                Bus* terminal = f->add<Bus>(list, 3, service_start);
                const Complex z_generator[9] = {{0.05, 0.1}, 0.0, 0.0, 0.0, {0.05, 0.1}, 0.0, 0.0, 0.0, {0.05, 0.1}};
                Branch* line = f->add<SimplifiedLine>(list, 3, z_generator);
                for (int c = 0; c < 3; ++c) {
                    join(terminal->ports[c], generator->ports[c]);
                    join(terminal->ports[c], *line->side1[c]);
                    join(service->ports[c], *line->side2[c]);
                }
            }
        }
    }
    f->network = std::make_unique<ElectricalNetwork>(std::move(list));
    return f;
}

// The shape of a real European LV feeder: a 416 V star source (neutral held at zero) feeds a tree
// of three-phase buses some 45 levels deep through three-wire cables (3 x 3, neutral reduced into
// the phases), sections of 5 to 24 m; a few single-phase power loads (phase to a node held at zero)
// hang from buses spread over the tree, the phases taken in turn. Listed source first, then bus by
// bus (the bus, then the cable feeding it), then the loads.
struct LvOptions {
    int buses = 906;
    int loads = 55;
    int depth = 45;  // levels of the deepest bus below the source's
};

// The depth of each bus of the tree build_lv makes, and its parent (-1 for bus 0).
inline std::vector<int> lv_parents(const LvOptions& options) {
    std::vector<int> parent(static_cast<std::size_t>(options.buses), -1);
    std::vector<int> depth(static_cast<std::size_t>(options.buses), 0);
    unsigned state = 12345u;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 8) & 0xffffu;
    };
    for (int k = 1; k < options.buses; ++k) {
        // The trunk first; then laterals that mostly continue from the bus just built and now and
        // then start again from an earlier bus on the upper half of the tree.
        int p = k - 1;
        if (k > options.depth && (next() % 8 == 0 || depth[static_cast<std::size_t>(p)] >= options.depth)) {
            do p = static_cast<int>(next() % static_cast<unsigned>(k));
            while (depth[static_cast<std::size_t>(p)] > options.depth / 2);
        }
        parent[static_cast<std::size_t>(k)] = p;
        depth[static_cast<std::size_t>(k)] = depth[static_cast<std::size_t>(p)] + 1;
    }
    return parent;
}

// Series impedance of a three-wire cable of the given length (m), 3 x 3 row by row.
inline std::vector<Complex> cable_impedance(double metres) {
    const double km = metres / 1000.0;
    std::vector<Complex> z(9, Complex(0.12, 0.03) * km);
    for (int k = 0; k < 3; ++k) z[4 * k] = Complex(0.32, 0.08) * km;
    return z;
}

inline std::unique_ptr<Feeder> build_lv(const LvOptions& options) {
    auto f = std::make_unique<Feeder>();
    std::vector<Element*> list;
    const double phase = 416.0 / std::sqrt(3.0);
    const double a = 2.0 * std::acos(-1.0) / 3.0;
    const Complex u[3] = {std::polar(phase, 0.0), std::polar(phase, -a), std::polar(phase, a)};

    f->source = f->add<VoltageSource>(list, 4, u);
    auto* neutral_ref = f->add<PotentialRef>(list);
    join(neutral_ref->ports[0], f->source->ports[3]);
    auto* ground = f->add<Ground>(list);
    auto* ground_ref = f->add<PotentialRef>(list);
    join(ground->ports[0], ground_ref->ports[0]);

    const std::vector<int> parent = lv_parents(options);
    for (int k = 0; k < options.buses; ++k) {
        Bus* bus = f->add<Bus>(list, 3, u);
        f->buses.push_back(bus);
        if (k == 0) {
            for (int c = 0; c < 3; ++c) join(bus->ports[c], f->source->ports[c]);
            continue;
        }
        const int p = parent[static_cast<std::size_t>(k)];
        const std::vector<Complex> z = cable_impedance(5.0 + (k * 7) % 20);
        auto* line = f->add<SimplifiedLine>(list, 3, z.data());
        for (int c = 0; c < 3; ++c) {
            join(f->buses[static_cast<std::size_t>(p)]->ports[c], *line->side1[c]);
            join(bus->ports[c], *line->side2[c]);
        }
        f->lines.push_back({line, false, p, k});
    }
    for (int i = 0; i < options.loads; ++i) {
        const int k = static_cast<int>((static_cast<long long>(i) + 1) * (options.buses - 1) / options.loads);
        const double p = 1000.0 + 300.0 * ((i * 37) % 11);
        const std::vector<Complex> values{Complex(p, 0.33 * p)};
        auto* load = f->add<PowerLoad>(list, 2, values.data());
        join(f->buses[static_cast<std::size_t>(k)]->ports[i % 3], load->ports[0]);
        join(ground->ports[0], load->ports[1]);
        f->loads.push_back({load, LoadKind::power, values});
    }
    f->network = std::make_unique<ElectricalNetwork>(std::move(list));
    return f;
}

}  // namespace feeder
