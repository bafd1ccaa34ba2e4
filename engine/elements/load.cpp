/*
 * Evaluates the constant-power, constant-current and constant-admittance laws on the AD tape and
 * wires them into the six concrete star and delta loads. Each load's compute_currents_double and
 * compute_currents_ad hand a per-phase or per-branch law to the shared star or delta helper, which
 * turns phase or branch currents into port currents. The double path also serves the backward
 * step. The load_wiring helpers build, update, collect and bind the ComplexParameter records that
 * hold each load's values, always walking the records in order.
 */
#include "elements/load.hpp"

#include <cmath>
#include <stdexcept>

using cd = std::complex<double>;

// Forms s times complex_inverse_scaled(1.0, u) with ad_product and negates the imaginary part,
// mirroring the double law conj(s / u) through real operations only.
ADComplex constant_power_current_ad(const ADComplex& s, const ADComplex& u) {
    const ADComplex p = ad_product(s, complex_inverse_scaled(1.0, u));
    return ADComplex(p.real(), -p.imag());
}

ADComplex constant_current_current_ad(const ADComplex& j, const ADComplex& u) {
    // The current keeps the magnitude of j and is turned by the angle of u: j = 2 and u = 3i give
    // p = 6i and magnitude 3, so 2i. Unlike the double law, there is no switch to hypot for sums
    // of squares near the limits.
    const AD magnitude = CppAD::sqrt(u.real() * u.real() + u.imag() * u.imag());
    const ADComplex p = ad_product(j, u);
    return ADComplex(p.real() / magnitude, p.imag() / magnitude);
}

ADComplex constant_admittance_current_ad(const ADComplex& y, const ADComplex& u) { return ad_product(y, u); }

namespace load_wiring {

int checked_ports(int n, Wiring wiring) {
    // A star load needs its neutral; a delta load of no port is merely empty.
    check_count(n, wiring == Wiring::star ? 1 : 0);
    return n;
}

std::vector<ComplexParameter> make_records(int n, Wiring wiring, const cd* values) {
    // Star loads carry one value per phase, so n = 4 gives 3 records; delta loads carry one per
    // branch, so n = 3 gives 3.
    const int count = wiring == Wiring::star ? n - 1 : n;
    std::vector<ComplexParameter> records;
    // A one-port star load or a portless delta load needs no value, so values may then be null.
    if (count == 0) return records;
    if (values == nullptr) throw std::invalid_argument("no values given for the load");
    records.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) records.emplace_back(values[i]);
    return records;
}

void update_records(std::vector<ComplexParameter>& records, const cd* values) {
    if (records.empty()) return;
    if (values == nullptr) throw std::invalid_argument("no values given for the load");
    // values must hold at least records.size() entries; the count itself is not passed in.
    for (std::size_t i = 0; i < records.size(); ++i) records[i].set_value(values[i]);
}

void collect_records(const std::vector<ComplexParameter>& records, std::vector<double>& values) {
    // Appends each record's values in record order; bind_records walks the records in the same
    // order.
    for (const ComplexParameter& r : records) r.collect(values);
}

void bind_records(std::vector<ComplexParameter>& records, ADVector& p, VectorXd& p_values, int& index) {
    // index is passed by reference from record to record, so whatever one record does to it
    // carries on to the next.
    for (ComplexParameter& r : records) r.bind(p, p_values, index);
}

}  // namespace load_wiring

using namespace load_wiring;

// Star loads.

PowerLoad::PowerLoad(int n, const cd* powers) : AbstractPowerLoad<PowerLoad>(n, Wiring::star, powers) {}

void PowerLoad::compute_currents_double() {
    // Phase i uses powers[i] at u = V_i - V_neutral; star_currents then writes the neutral as
    // minus the phase sum.
    star_currents(ports, [this](std::size_t i, const cd& u) { return constant_power_current(powers[i].get_value(), u); });
}

void PowerLoad::compute_currents_ad() {
    star_currents_ad(ports, [this](std::size_t i, const ADComplex& u) { return constant_power_current_ad(powers[i].ad, u); });
}

void PowerLoad::get_inner_currents(cd* out) { star_inner_currents(ports, out); }

void PowerLoad::update_power(const cd& power) {
    if (!powers.empty()) powers[0].set_value(power);
}

CurrentLoad::CurrentLoad(int n, const cd* currents_)
    : AbstractCurrentLoad<CurrentLoad>(n, Wiring::star, currents_) {}

void CurrentLoad::compute_currents_double() {
    star_currents(ports, [this](std::size_t i, const cd& u) { return constant_current_current(currents[i].get_value(), u); });
}

void CurrentLoad::compute_currents_ad() {
    star_currents_ad(ports,
                     [this](std::size_t i, const ADComplex& u) { return constant_current_current_ad(currents[i].ad, u); });
}

void CurrentLoad::get_inner_currents(cd* out) { star_inner_currents(ports, out); }

void CurrentLoad::update_current(const cd& current) {
    if (!currents.empty()) currents[0].set_value(current);
}

AdmittanceLoad::AdmittanceLoad(int n, const cd* admittances_)
    : AbstractAdmittanceLoad<AdmittanceLoad>(n, Wiring::star, admittances_) {}

void AdmittanceLoad::compute_currents_double() {
    star_currents(ports,
                  [this](std::size_t i, const cd& u) { return constant_admittance_current(admittances[i].get_value(), u); });
}

void AdmittanceLoad::compute_currents_ad() {
    star_currents_ad(
        ports, [this](std::size_t i, const ADComplex& u) { return constant_admittance_current_ad(admittances[i].ad, u); });
}

void AdmittanceLoad::get_inner_currents(cd* out) { star_inner_currents(ports, out); }

void AdmittanceLoad::update_admittance(const cd& admittance) {
    if (!admittances.empty()) admittances[0].set_value(admittance);
}

// Delta loads.

DeltaPowerLoad::DeltaPowerLoad(int n, const cd* powers_)
    : AbstractPowerLoad<DeltaPowerLoad>(n, Wiring::delta, powers_) {}

void DeltaPowerLoad::compute_currents_double() {
    // Every branch voltage is read from the potentials before any port current is written, because
    // delta_currents computes all branches first.
    delta_currents(ports, [this](std::size_t i) { return constant_power_current(powers[i].get_value(), delta_voltage(ports, i)); });
}

void DeltaPowerLoad::compute_currents_ad() {
    delta_currents_ad(ports, [this](std::size_t i) { return constant_power_current_ad(powers[i].ad, delta_voltage_ad(ports, i)); });
}

void DeltaPowerLoad::get_inner_currents(cd* out) {
    // Recomputes the branch currents from the present potentials, since the stored port currents
    // only hold their differences J_j - J_(j-1).
    delta_inner_currents(
        ports.size(), [this](std::size_t i) { return constant_power_current(powers[i].get_value(), delta_voltage(ports, i)); },
        out);
}

DeltaCurrentLoad::DeltaCurrentLoad(int n, const cd* currents_)
    : AbstractCurrentLoad<DeltaCurrentLoad>(n, Wiring::delta, currents_) {}

cd DeltaCurrentLoad::branch_current(std::size_t i) const {
    // Shared by compute_currents_double and get_inner_currents, so both use the same law for
    // branch i.
    return constant_current_current(currents[i].get_value(), delta_voltage(ports, i));
}

void DeltaCurrentLoad::compute_currents_double() {
    delta_currents(ports, [this](std::size_t i) { return branch_current(i); });
}

void DeltaCurrentLoad::compute_currents_ad() {
    // The tape path repeats branch_current's law with the AD law and AD potentials, which
    // branch_current cannot supply.
    delta_currents_ad(ports,
                      [this](std::size_t i) { return constant_current_current_ad(currents[i].ad, delta_voltage_ad(ports, i)); });
}

void DeltaCurrentLoad::get_inner_currents(cd* out) {
    delta_inner_currents(ports.size(), [this](std::size_t i) { return branch_current(i); }, out);
}

DeltaAdmittanceLoad::DeltaAdmittanceLoad(int n, const cd* admittances_)
    : AbstractAdmittanceLoad<DeltaAdmittanceLoad>(n, Wiring::delta, admittances_) {}

void DeltaAdmittanceLoad::compute_currents_double() {
    delta_currents(ports, [this](std::size_t i) {
        return constant_admittance_current(admittances[i].get_value(), delta_voltage(ports, i));
    });
}

void DeltaAdmittanceLoad::compute_currents_ad() {
    delta_currents_ad(ports, [this](std::size_t i) {
        return constant_admittance_current_ad(admittances[i].ad, delta_voltage_ad(ports, i));
    });
}

void DeltaAdmittanceLoad::get_inner_currents(cd* out) {
    delta_inner_currents(
        ports.size(),
        [this](std::size_t i) { return constant_admittance_current(admittances[i].get_value(), delta_voltage(ports, i)); },
        out);
}
