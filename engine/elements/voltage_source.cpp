/*
 * Implements voltage sources of n ports: n - 1 imposed voltages are the parameters and n - 1 port
 * currents are solver variables. The remaining port closes the current sum. The star kind imposes
 * each phase against the last port, while the delta kind imposes a chain of differences between
 * neighbouring ports. Each voltage adds two real residuals, its real and imaginary parts. In the
 * sweep, backward_step gathers downstream currents and forward_step writes potentials.
 */
#include "elements/voltage_source.hpp"

#include <cmath>

#include "elements/branch.hpp"

// check_count runs before the ElementImpl base is built. values must hold n - 1 entries, and the
// currents start at zero.
template <class T>
AbstractVoltageSource<T>::AbstractVoltageSource(int n, const std::complex<double>* values)
    : ElementImpl<T>((check_count(n, 1), n)) {
    const std::size_t m = static_cast<std::size_t>(n - 1);
    voltages.reserve(m);
    for (std::size_t k = 0; k < m; ++k) voltages.emplace_back(values[k]);
    currents.reserve(m);
    for (std::size_t k = 0; k < m; ++k) currents.emplace_back(0.0);
}

// collect and bind walk the records in the same order, so values and tape variables line up.
template <class T>
void AbstractVoltageSource<T>::collect_variables(std::vector<double>& values) {
    for (const auto& c : currents) c.collect(values);
}

template <class T>
void AbstractVoltageSource<T>::collect_parameters(std::vector<double>& values) {
    for (const auto& u : voltages) u.collect(values);
}

template <class T>
void AbstractVoltageSource<T>::bind_variables(ADVector& x, VectorXd& x_values, int& index) {
    for (auto& c : currents) c.bind(x, x_values, index);
}

template <class T>
void AbstractVoltageSource<T>::bind_parameters(ADVector& p, VectorXd& p_values, int& index) {
    for (auto& u : voltages) u.bind(p, p_values, index);
}

// Port k takes current variable k, and the last port takes minus their sum: currents 1 and 2j
// leave -1 - 2j on it.
template <class T>
void AbstractVoltageSource<T>::compute_currents(bool on_tape) {
    auto& ports = this->ports;
    const std::size_t m = currents.size();
    if (on_tape) {
        AD re(0.0);
        AD im(0.0);
        for (std::size_t k = 0; k < m; ++k) {
            ports[k].current_ad() = currents[k].ad;
            re -= currents[k].ad.real();
            im -= currents[k].ad.imag();
        }
        ports.back().current_ad() = ADComplex(re, im);
    } else {
        std::complex<double> sum = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const std::complex<double> i = currents[k].get_value();
            ports[k].current = i;
            sum -= i;
        }
        ports.back().current = sum;
    }
}

// values must hold one entry per imposed voltage.
template <class T>
void AbstractVoltageSource<T>::update_voltages(const std::complex<double>* values) {
    for (std::size_t k = 0; k < voltages.size(); ++k) voltages[k].set_value(values[k]);
}

template <class T>
bool AbstractVoltageSource<T>::imposes_voltage() const {
    return true;
}

// Adds the magnitudes read straight from the raw parameter array: a voltage (3, 4) contributes 5.
template <class T>
double AbstractVoltageSource<T>::imposed_voltage(const double* parameters) const {
    // The voltages are its only parameters, real and imaginary parts in turn.
    double sum = 0.0;
    for (std::size_t k = 0; k < voltages.size(); ++k) sum += std::hypot(parameters[2 * k], parameters[2 * k + 1]);
    return sum;
}

// These instantiations let the template members defined here link for both kinds.
template class AbstractVoltageSource<VoltageSource>;
template class AbstractVoltageSource<DeltaVoltageSource>;

namespace {
// Writes a complex difference as two consecutive residuals and advances the index past both.
void store(ADVector& residuals, int& index, const ADComplex& d) {
    residuals[static_cast<std::size_t>(index)] = d.real();
    residuals[static_cast<std::size_t>(index) + 1] = d.imag();
    index += 2;
}
}  // namespace

VoltageSource::VoltageSource(int n, const std::complex<double>* values)
    : AbstractVoltageSource<VoltageSource>(n, values) {}

// Each residual is zero once the phase sits at neutral + U_k.
void VoltageSource::add_residuals(ADVector& residuals, int& index) {
    const ADComplex neutral = ports.back().connection->get_potential_ad();
    for (std::size_t k = 0; k < voltages.size(); ++k)
        store(residuals, index, (ports[k].connection->get_potential_ad() - neutral) - voltages[k].ad);
}

// Every port but the last takes its downstream current, and the neutral returns their sum.
void VoltageSource::backward_step() {
    std::complex<double> sum = 0.0;
    for (std::size_t k = 0; k + 1 < ports.size(); ++k) {
        apply_downstream_current(ports[k]);
        sum += ports[k].current;
    }
    ports.back().current = -sum;
}

// The loop writes only phase ports, so the neutral potential it reads stays the same throughout.
// impose_potential carries the largest change along in its third argument.
double VoltageSource::forward_step() {
    // The change is reported too: loads right on these nodes computed their currents before it.
    const Connection& neutral = *ports.back().connection;
    double change = 0.0;
    for (std::size_t k = 0; k < voltages.size(); ++k)
        change = impose_potential(*ports[k].connection, neutral.get_potential() + voltages[k].get_value(), change);
    return change;
}

// The last port, the neutral, anchors the source; the others impose.
SweepRole VoltageSource::sweep_role(std::size_t k) const {
    return k + 1 == ports.size() ? SweepRole::anchor : SweepRole::imposes;
}

const char* VoltageSource::kind_name() const { return "voltage source"; }

DeltaVoltageSource::DeltaVoltageSource(int n, const std::complex<double>* values)
    : AbstractVoltageSource<DeltaVoltageSource>(n, values) {}

// The residual is V_k - V_(k+1) - U_k.
void DeltaVoltageSource::add_residuals(ADVector& residuals, int& index) {
    for (std::size_t k = 0; k < voltages.size(); ++k)
        store(residuals, index,
              (ports[k].connection->get_potential_ad() - ports[k + 1].connection->get_potential_ad()) -
                  voltages[k].ad);
}

void DeltaVoltageSource::backward_step() {
    // Port 0 is the reference of the chain and closes the sum.
    std::complex<double> sum = 0.0;
    for (std::size_t k = 1; k < ports.size(); ++k) {
        apply_downstream_current(ports[k]);
        sum += ports[k].current;
    }
    ports.front().current = -sum;
}

// V_(k+1) = V_k - U_k, starting from port 0. With port 0 at 0 and U = (100, 50), port 1 becomes
// -100 and port 2 becomes -150.
double DeltaVoltageSource::forward_step() {
    // Each step reads the potential the previous one wrote.
    double change = 0.0;
    for (std::size_t k = 0; k < voltages.size(); ++k)
        change = impose_potential(*ports[k + 1].connection, ports[k].connection->get_potential() - voltages[k].get_value(), change);
    return change;
}

SweepRole DeltaVoltageSource::sweep_role(std::size_t k) const {
    return k == 0 ? SweepRole::anchor : SweepRole::imposes;
}

const char* DeltaVoltageSource::kind_name() const { return "delta voltage source"; }
