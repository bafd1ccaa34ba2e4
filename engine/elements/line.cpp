/*
 * Steps and currents for two line kinds: a series-impedance line (SimplifiedLine) and a pi section
 * with a ground port (ShuntLine). Currents come from admittance matrices, either recorded on the
 * AD tape or as plain values. The sweep's backward step sets side-1 currents from side 2, and its
 * forward step sets side-2 potentials from side 1. The steps use matrices derived from the
 * parameters (an impedance, or chain matrices A to D), stored as real and imaginary parts column
 * by column next to the parameter bits they came from, so refresh_derived can derive them again
 * when those bits differ. by_size picks fixed-size kernels for one to four conductors; ShuntLine
 * also has a one-conductor path through raw pointers stored by bind_variables.
 */
#include "elements/line.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {
using Matrix = Eigen::MatrixXcd;
using Vector = Eigen::VectorXcd;

// n x n values stored row by row.
Matrix read_matrix(int n, const std::complex<double>* data) {
    // Row i, column j comes from data[i * n + j]: for n = 2, data[1] is (0, 1) and data[2] is (1,
    // 0).
    Matrix m(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) m(i, j) = data[i * n + j];
    return m;
}

// Each row is summed from ad_zero in column order, so the tape holds exactly these operations.
ADComplexVector multiply(const ADComplexMatrix& m, const ADComplexVector& v) {
    ADComplexVector out(m.rows());
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        ADComplex sum = ad_zero();
        for (Eigen::Index j = 0; j < m.cols(); ++j) sum += m(i, j) * v[j];
        out[i] = sum;
    }
    return out;
}

// One entry per port, in side order, read from the port's connection.
ADComplexVector potentials_ad(const std::vector<Port*>& side) {
    ADComplexVector v(static_cast<Eigen::Index>(side.size()));
    for (std::size_t k = 0; k < side.size(); ++k) v[static_cast<Eigen::Index>(k)] = side[k]->connection->get_potential_ad();
    return v;
}

Vector potentials(const std::vector<Port*>& side) {
    Vector v(static_cast<Eigen::Index>(side.size()));
    for (std::size_t k = 0; k < side.size(); ++k) v[static_cast<Eigen::Index>(k)] = side[k]->connection->get_potential();
    return v;
}

using cd = std::complex<double>;

// Whether the values of m (its solver's copy once linked) are bit for bit those of source: n x n
// values row by row, each as its real and imaginary parts.
bool holds_bits(const ComplexMatrixParameter& m, const double* source, std::size_t n) {
    // A linked parameter is compared as one block of 2 n n doubles against source; its size is not
    // checked, while an unlinked one must first be n x n.
    if (m.linked) return std::memcmp(m.linked_value, source, 2 * n * n * sizeof(double)) == 0;
    if (static_cast<std::size_t>(m.value.rows()) != n || static_cast<std::size_t>(m.value.cols()) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const cd y = m.value(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            // memcmp rather than ==: 0.0 and -0.0 count as different, and a NaN with the same bits
            // counts as unchanged, so a NaN parameter does not force a new derivation at every
            // step.
            if (std::memcmp(&y, &source[2 * (i * n + j)], sizeof y) != 0) return false;
        }
    return true;
}

// The bits of m in the layout holds_bits compares.
void copy_bits(const Matrix& m, double* out) {
    // (i, j) lands at out[2 (i n + j)] and the next slot: for n = 2, (1, 0) goes to out[4] (real)
    // and out[5] (imaginary).
    const Eigen::Index n = m.cols();
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            out[2 * (i * n + j)] = m(i, j).real();
            out[2 * (i * n + j) + 1] = m(i, j).imag();
        }
}

// m x = out for an n x n matrix whose entries are split into parts, each stored column by column,
// and a vector split likewise. Each row is summed from zero in column order, each product formed
// from real products as (mr xr - mi xi, mr xi + mi xr): the bits of a complex matrix-vector
// product taken that way. Two rows at a time where the compiler has vectors of two doubles.
template <int N>
inline void split_product(const double* m_re, const double* m_im, const double* x_re, const double* x_im,
                          double* out_re, double* out_im, int n) {
    // A fixed N lets the loops unroll; N = 0 falls back to the run-time n.
    const int count = N > 0 ? N : n;
    int first = 0;
#if defined(__GNUC__)
    typedef double pair __attribute__((vector_size(16)));
    // For count = 3 this loop covers rows 0 and 1 and leaves first = 2 for the scalar loop; for
    // count = 1 it does nothing.
    for (; first + 1 < count; first += 2) {
        pair re = {0.0, 0.0};
        pair im = {0.0, 0.0};
        for (int j = 0; j < count; ++j) {
            const pair xr = {x_re[j], x_re[j]};
            const pair xi = {x_im[j], x_im[j]};
            pair cr;
            pair ci;
            // Column j starts at j * count, so rows first and first + 1 are adjacent; memcpy loads
            // them as a pair without an alignment requirement.
            std::memcpy(&cr, m_re + j * count + first, sizeof cr);
            std::memcpy(&ci, m_im + j * count + first, sizeof ci);
            // Each lane adds the same expression in the same j order as the scalar loop below.
            re += cr * xr - ci * xi;
            im += cr * xi + ci * xr;
        }
        std::memcpy(out_re + first, &re, sizeof re);
        std::memcpy(out_im + first, &im, sizeof im);
    }
#endif
    for (int i = first; i < count; ++i) {
        double re = 0.0;
        double im = 0.0;
        for (int j = 0; j < count; ++j) {
            re += m_re[j * count + i] * x_re[j] - m_im[j * count + i] * x_im[j];
            im += m_re[j * count + i] * x_im[j] + m_im[j * count + i] * x_re[j];
        }
        out_re[i] = re;
        out_im[i] = im;
    }
}

// m v - l i for the potentials v and the currents i of the count ports from side on, with m and l
// split as split_product takes them. work holds 8 count values: the currents' parts are left at
// 2 count and 3 count, the result's at 4 count and 5 count.
template <int N>
void chain_product(const double* m, const double* l, const Port* side, int count, double* work) {
    // work is eight blocks of count doubles: v, i, m v and l i, each as real then imaginary parts.
    const std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(count);
    double* v_re = work;
    double* v_im = v_re + count;
    double* i_re = v_im + count;
    double* i_im = i_re + count;
    double* mv_re = i_im + count;
    double* mv_im = mv_re + count;
    double* li_re = mv_im + count;
    double* li_im = li_re + count;
    for (int k = 0; k < count; ++k) {
        const cd v = side[k].connection->get_potential();
        const cd i = side[k].current;
        v_re[k] = v.real();
        v_im[k] = v.imag();
        i_re[k] = i.real();
        i_im[k] = i.imag();
    }
    // Each matrix holds its real parts in the first size values and its imaginary parts in the
    // next size.
    split_product<N>(m, m + size, v_re, v_im, mv_re, mv_im, count);
    split_product<N>(l, l + size, i_re, i_im, li_re, li_im, count);
    // The difference overwrites m v, so the result sits at 4 count and 5 count.
    for (int k = 0; k < count; ++k) {
        mv_re[k] -= li_re[k];
        mv_im[k] -= li_im[k];
    }
}

// Writes the new side-2 potentials and returns the largest modulus of their change; old holds n
// values of scratch. Every old potential is read before any is written.
template <int N>
double write_side2_potentials(Port* side2, const cd* v2_new, cd* old, int n) {
    const int count = N > 0 ? N : n;
    for (int k = 0; k < count; ++k) old[k] = side2[k].connection->get_potential();
    // The change is the largest modulus of the moves: the square root of the largest square where
    // the squares are trusted, hypot for the moves whose square is not (below 1e-145 or above 1e150,
    // and NaN).
    double top = 0.0;
    double change = 0.0;
    for (int k = 0; k < count; ++k) {
        const cd d = v2_new[k] - old[k];
        const double s = d.real() * d.real() + d.imag() * d.imag();
        // NaN fails both comparisons and takes the hypot path. A move of 3 + 4i gives s = 25, and
        // sqrt(25) = 5 is reported.
        if (s == 0.0 || (s > 1e-290 && s < 1e300)) {
            if (s > top) top = s;
        } else {
            change = larger_change(change, std::hypot(d.real(), d.imag()));
        }
    }
    // A single square root suffices: the largest square gives the largest modulus.
    change = larger_change(change, std::sqrt(top));
    for (int k = 0; k < count; ++k) side2[k].connection->set_potential(v2_new[k]);
    return change;
}

// Calls kernel with std::integral_constant<int, N>: N fixed for the usual conductor counts, 0
// (the general path) otherwise.
template <class Kernel>
auto by_size(int n, Kernel kernel) {
    // For n = 3 this calls kernel<3>; for n = 7 it calls kernel<0>, which reads the run-time
    // count.
    switch (n) {
        case 1:
            return kernel(std::integral_constant<int, 1>());
        case 2:
            return kernel(std::integral_constant<int, 2>());
        case 3:
            return kernel(std::integral_constant<int, 3>());
        case 4:
            return kernel(std::integral_constant<int, 4>());
        default:
            return kernel(std::integral_constant<int, 0>());
    }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// SimplifiedLine

SimplifiedLine::SimplifiedLine(int n, const std::complex<double>* z_line)
    : Line<SimplifiedLine>(conductors(n), n), y_line(read_matrix(n, z_line).inverse()) {
    const std::size_t m = static_cast<std::size_t>(n);
    z_line_.resize(2 * m * m);
    z_line_source_.resize(2 * m * m);
    // Fixed sizes keep their working values on the stack, so only more than four conductors need
    // these.
    work_.resize(m > 4 ? 4 * m : 0);
    work_potentials_.resize(m > 4 ? 2 * m : 0);
    // Fills z_line_ by inverting y_line and records y_line's bits, so follows_parameters holds
    // from the start.
    derive_from_parameters();
}

bool SimplifiedLine::follows_parameters() const {
    // Compared bit for bit: the impedance is what inverting these very values gave.
    return holds_bits(y_line, z_line_source_.data(), side1.size());
}

void SimplifiedLine::derive_from_parameters() {
    const Matrix y = y_line.get_value();
    const Matrix z = y.inverse();
    const Eigen::Index n = static_cast<Eigen::Index>(side1.size());
    const std::size_t size = static_cast<std::size_t>(n * n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            // Column-major split: for n = 2, z(1, 0) goes to index 1 (real) and size + 1 = 5
            // (imaginary).
            const std::size_t split_at = static_cast<std::size_t>(j * n + i);
            z_line_[split_at] = z(i, j).real();
            z_line_[size + split_at] = z(i, j).imag();
        }
    // Records the admittance's bits so that any later change to y_line is detected.
    copy_bits(y, z_line_source_.data());
}

template <int N>
double SimplifiedLine::forward_kernel() {
    // Does nothing while a solve has marked the derived values trusted.
    refresh_derived();
    const int n = static_cast<int>(side1.size());
    // Fixed sizes work on the stack, the rest on the line's own working values.
    const int count = N > 0 ? N : n;
    // Size 1 when N is 0, as an array cannot have zero length; the stack arrays go unused then.
    double fixed[N > 0 ? 4 * N : 1];
    cd fixed_potentials[N > 0 ? 2 * N : 1];
    double* i1_re = N > 0 ? fixed : work_.data();
    double* i1_im = i1_re + count;
    double* zi_re = i1_im + count;
    double* zi_im = zi_re + count;
    cd* v2 = N > 0 ? fixed_potentials : work_potentials_.data();
    cd* old = v2 + count;
    for (int k = 0; k < count; ++k) {
        const cd i = ports[static_cast<std::size_t>(k)].current;
        i1_re[k] = i.real();
        i1_im[k] = i.imag();
    }
    const std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(count);
    split_product<N>(z_line_.data(), z_line_.data() + size, i1_re, i1_im, zi_re, zi_im, count);
    // From I1 = Y (V1 - V2): V2 = V1 - Z I1.
    for (int i = 0; i < count; ++i)
        v2[i] = ports[static_cast<std::size_t>(i)].connection->get_potential() - cd(zi_re[i], zi_im[i]);
    // Ports count..2 count - 1 are side 2.
    return write_side2_potentials<N>(ports.data() + count, v2, old, count);
}

void SimplifiedLine::collect_parameters(std::vector<double>& values) { y_line.collect(values); }

void SimplifiedLine::bind_parameters(ADVector& p, VectorXd& p_values, int& index) { y_line.bind(p, p_values, index); }

void SimplifiedLine::compute_currents(bool on_tape) {
    if (on_tape) {
        const ADComplexVector dv = potentials_ad(side1) - potentials_ad(side2);
        const ADComplexVector i1 = multiply(tape_matrix(y_line), dv);
        set_side_currents_ad(i1, -i1);
    } else {
        // I2 = -I1: whatever enters side 1 leaves at side 2.
        const Vector i1 = y_line.get_value() * (potentials(side1) - potentials(side2));
        set_side_currents(i1, -i1);
    }
}

void SimplifiedLine::backward_step() {
    // Side-2 currents are read as apply_side2_downstream leaves them; each side-1 current is their
    // negation.
    apply_side2_downstream();
    const std::size_t n = side1.size();
    for (std::size_t k = 0; k < n; ++k) ports[k].current = -ports[n + k].current;
}

void SimplifiedLine::sweeping(bool solving) {
    // Refreshes before the downstream addresses are gathered; trust_derived sets the trusted flag
    // only after refreshing.
    trust_derived(solving);
    gather_side2_downstream(solving);
}

double SimplifiedLine::forward_step() {
    // The size tag's value picks the kernel instance.
    return by_size(static_cast<int>(side1.size()), [this](auto size) { return forward_kernel<decltype(size)::value>(); });
}

void SimplifiedLine::prefetch_step_data() const {
    Branch::prefetch_step_data();
    prefetch_vector(z_line_);
}

SweepRole SimplifiedLine::sweep_role(std::size_t k) const { return side_role(k); }
const char* SimplifiedLine::kind_name() const { return "line"; }

void SimplifiedLine::update_line_parameters(const std::complex<double>* z_line) {
    // ports holds 2n ports, so half is n; z_line must hold n x n values.
    const int n = static_cast<int>(ports.size() / 2);
    y_line.set_value(read_matrix(n, z_line).inverse());
    // Re-derives right away so the stored bits match the new y_line.
    derive_from_parameters();
}

// ---------------------------------------------------------------------------------------------
// ShuntLine

ShuntLine::ShuntLine(int n_, const std::complex<double>* y_shunt, const std::complex<double>* z_line)
    : Line<ShuntLine>(conductors(n_), n_, 1), ground_port(&ports.back()), n(n_) {
    const ShuntLineMatrices m = compute_matrices(n, y_shunt, z_line);
    y11 = ComplexMatrixParameter(m.y11);
    y12 = ComplexMatrixParameter(m.y12);
    y21 = ComplexMatrixParameter(m.y21);
    y22 = ComplexMatrixParameter(m.y22);
    yg = ComplexVectorParameter(m.yg.col(0));
    y2g = ComplexMatrixParameter(m.y2g);
    y1g = ComplexMatrixParameter(m.y1g);
    // Eight blocks of n doubles, as chain_product needs, for more than four conductors.
    work_.resize(n > 4 ? 8 * static_cast<std::size_t>(n) : 0);
    work_potentials_.resize(n > 4 ? 2 * static_cast<std::size_t>(n) : 0);
}

// Pi section with half the shunt at each end: A = I + Z Y/2, B = Z, C = Y + Y Z Y/4, D = I + Y
// Z/2. Example with one conductor, Z = 2 and Y = 0.5: A = D = 1.5, C = 0.625 and B = 2, so y11 =
// y22 = 0.75 and y12 = y21 = -0.5. With Y = 0 this reduces to 1/Z and -1/Z.
ShuntLineMatrices ShuntLine::compute_matrices(int n_, const std::complex<double>* y_shunt,
                                              const std::complex<double>* z_line) {
    const Matrix y = read_matrix(n_, y_shunt);
    const Matrix z = read_matrix(n_, z_line);
    const Matrix id = Matrix::Identity(n_, n_);

    const Matrix matrix_a = id + (0.5 * z) * y;
    const Matrix& matrix_b = z;
    const Matrix matrix_c = y + ((0.25 * y) * z) * y;
    const Matrix matrix_d = id + (0.5 * y) * z;
    set_chain(matrix_a, matrix_b, matrix_c, matrix_d);

    Matrix g(n_, 1);
    for (int j = 0; j < n_; ++j) {
        std::complex<double> row = 0.0;
        for (int k = 0; k < n_; ++k) row += y(j, k);
        // g_j is minus half of row j's sum of y.
        g(j, 0) = -0.5 * row;
    }
    const Matrix t = z * g;
    const Matrix half_yz = (0.5 * y) * z;
    const Matrix w = 2.0 * g + half_yz * g;

    const Matrix b_inv = matrix_b.inverse();
    const Matrix d_b_inv = matrix_d * b_inv;
    ShuntLineMatrices out;
    out.y11 = d_b_inv;
    // y12 = C - D B^-1 A, which the chain's C can be recovered from.
    out.y12 = matrix_c - d_b_inv * matrix_a;
    out.y21 = -b_inv;
    out.y22 = b_inv * matrix_a;
    out.yg = g;
    out.y2g = w - d_b_inv * t;
    out.y1g = b_inv * t;
    record_chain_source(out.y11, out.y12, out.y21, out.y22);
    return out;
}

// Eigen stores column by column, so data()[k] follows that order. Block m has its real parts at 2
// m size and its imaginary parts at (2 m + 1) size: A at 0, B at 2 size, C at 4 size and D at 6
// size.
void ShuntLine::set_chain(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& b, const Eigen::MatrixXcd& c,
                          const Eigen::MatrixXcd& d) {
    scalar_a = a(0, 0);
    scalar_b = b(0, 0);
    scalar_c = c(0, 0);
    scalar_d = d(0, 0);
    const std::size_t size = static_cast<std::size_t>(a.size());
    split_chain_.resize(8 * size);
    const Matrix* chain[4] = {&a, &b, &c, &d};
    for (std::size_t m = 0; m < 4; ++m)
        for (std::size_t k = 0; k < size; ++k) {
            split_chain_[2 * m * size + k] = chain[m]->data()[k].real();
            split_chain_[(2 * m + 1) * size + k] = chain[m]->data()[k].imag();
        }
}

void ShuntLine::record_chain_source(const Eigen::MatrixXcd& a11, const Eigen::MatrixXcd& a12,
                                    const Eigen::MatrixXcd& a21, const Eigen::MatrixXcd& a22) {
    const std::size_t size = static_cast<std::size_t>(a11.size());
    chain_source_.resize(8 * size);
    const Matrix* blocks[4] = {&a11, &a12, &a21, &a22};
    // Block m sits at 2 m size in the row-by-row layout that holds_bits compares.
    for (std::size_t m = 0; m < 4; ++m) copy_bits(*blocks[m], chain_source_.data() + 2 * m * size);
}

bool ShuntLine::follows_parameters() const {
    // Compared bit for bit: the chain is what these very values gave. The ground terms take no
    // part: the sweep holds the ground at zero.
    const std::size_t count = static_cast<std::size_t>(n);
    const std::size_t size = 2 * count * count;
    // Nothing recorded yet, or recorded for another size: derive again.
    if (chain_source_.size() != 4 * size) return false;
    const ComplexMatrixParameter* blocks[4] = {&y11, &y12, &y21, &y22};
    for (std::size_t m = 0; m < 4; ++m)
        if (!holds_bits(*blocks[m], chain_source_.data() + m * size, count)) return false;
    return true;
}

void ShuntLine::derive_from_parameters() {
    // From I1 = Y11 V1 + Y12 V2 and I2 = Y21 V1 + Y22 V2 with the ground at zero.
    const Matrix a11 = y11.get_value();
    const Matrix a12 = y12.get_value();
    const Matrix a21 = y21.get_value();
    const Matrix a22 = y22.get_value();
    // Inverts compute_matrices: y21 = -B^-1 gives B, then A = B y22, D = y11 B and C = y12 + y11
    // A.
    const Matrix b = -a21.inverse();
    const Matrix a = b * a22;
    const Matrix d = a11 * b;
    const Matrix c = a12 + a11 * a;
    set_chain(a, b, c, d);
    record_chain_source(a11, a12, a21, a22);
}

void ShuntLine::collect_parameters(std::vector<double>& values) {
    y11.collect(values);
    y12.collect(values);
    y21.collect(values);
    y22.collect(values);
    yg.collect(values);
    y2g.collect(values);
    y1g.collect(values);
}

void ShuntLine::bind_variables(ADVector&, VectorXd&, int&) {
    // Called for every binding, unbinding included: the pointers always describe the latest one.
    const Connection& c1 = *side1[0]->connection;
    const Connection& c2 = *side2[0]->connection;
    // The pointers address the solver's linked copy of each potential. They stay null for a node
    // held at zero or not linked, which disables the one-conductor path.
    side1_potential = !c1.is_zero && c1.potential.linked ? c1.potential.linked_value : nullptr;
    side2_potential = !c2.is_zero && c2.potential.linked ? c2.potential.linked_value : nullptr;
    side1_current = &side1[0]->current;
    side2_current = &side2[0]->current;
    ground_current = &ground_port->current;
    downstream_currents.clear();
    // Every other port on the side-2 node; their sum gives the line's side-2 current in
    // backward_step.
    for (Port* p : c2.ports)
        if (p != side2[0]) downstream_currents.push_back(&p->current);
    bound_side2_ports = c2.ports;
}

void ShuntLine::bind_parameters(ADVector& p, VectorXd& p_values, int& index) {
    y11.bind(p, p_values, index);
    y12.bind(p, p_values, index);
    y21.bind(p, p_values, index);
    y22.bind(p, p_values, index);
    yg.bind(p, p_values, index);
    y2g.bind(p, p_values, index);
    y1g.bind(p, p_values, index);
}

void ShuntLine::compute_currents(bool on_tape) {
    if (on_tape) {
        const ADComplexVector v1 = potentials_ad(side1);
        const ADComplexVector v2 = potentials_ad(side2);
        const ADComplex vg = ground_port->connection->get_potential_ad();
        const ADComplexVector g = tape_vector(yg);
        const ADComplexVector i1 = multiply(tape_matrix(y11), v1) + multiply(tape_matrix(y12), v2) +
                                   tape_matrix(y1g).col(0) * vg;
        const ADComplexVector i2 = multiply(tape_matrix(y21), v1) + multiply(tape_matrix(y22), v2) +
                                   tape_matrix(y2g).col(0) * vg;
        set_side_currents_ad(i1, i2);
        const ADComplex two_vg(AD(2.0) * vg.real(), AD(2.0) * vg.imag());
        ADComplex ig = ad_zero();
        for (int j = 0; j < n; ++j) {
            // Each conductor's term is g_j (v1_j + v2_j - 2 vg).
            const ADComplex term = g[j] * (v1[j] + v2[j] - two_vg);
            // The sum starts from the first term instead of adding it to zero.
            ig = j == 0 ? term : ig + term;
        }
        ground_port->current_ad() = ig;
    } else {
        const Vector v1 = potentials(side1);
        const Vector v2 = potentials(side2);
        const std::complex<double> vg = ground_port->connection->get_potential();
        const Vector g = yg.get_value();
        const Vector i1 = y11.get_value() * v1 + y12.get_value() * v2 + y1g.get_value().col(0) * vg;
        const Vector i2 = y21.get_value() * v1 + y22.get_value() * v2 + y2g.get_value().col(0) * vg;
        set_side_currents(i1, i2);
        std::complex<double> ig = 0.0;
        // The same ground current as on the tape, from plain values.
        for (int j = 0; j < n; ++j) ig += g[j] * ((v1[j] + v2[j]) - (vg + vg));
        ground_port->current = ig;
    }
}

bool ShuntLine::one_conductor_pointers_valid() const {
    // Only one conductor with both potentials linked qualifies.
    if (n != 1 || side1_potential == nullptr || side2_potential == nullptr) return false;
    const Connection& c1 = *side1[0]->connection;
    const Connection& c2 = *side2[0]->connection;
    // A node held at zero has no entry; a relinked or unlinked record means another binding
    // (or none) is in force; a changed port list means the stored current addresses are stale.
    return !c1.is_zero && !c2.is_zero && c1.potential.linked && c1.potential.linked_value == side1_potential &&
           c2.potential.linked && c2.potential.linked_value == side2_potential && c2.ports == bound_side2_ports;
}

void ShuntLine::backward_step() {
    refresh_derived();
    if (n != 1 || !one_conductor_pointers_valid()) {
        by_size(n, [this](auto size) { backward_kernel<decltype(size)::value>(); });
        return;
    }
    // One-conductor path: I2 is minus the downstream currents' sum, then I1 = C V2 - D I2.
    std::complex<double> sum = 0.0;
    for (const std::complex<double>* c : downstream_currents) sum += *c;
    const std::complex<double> i2 = -sum;
    *side2_current = i2;
    const std::complex<double> v2(side2_potential[0], side2_potential[1]);
    const std::complex<double> i1 = scalar_c * v2 - scalar_d * i2;
    *side1_current = i1;
    *ground_current = (-i1) - i2;
}

template <int N>
void ShuntLine::backward_kernel() {
    // Side-2 currents are read as apply_side2_downstream leaves them.
    apply_side2_downstream();
    const int count = N > 0 ? N : n;
    const std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(count);
    double fixed[N > 0 ? 8 * N : 1];
    double* work = N > 0 ? fixed : work_.data();
    // I1 = C V2 - D I2.
    chain_product<N>(split_chain_.data() + 4 * size, split_chain_.data() + 6 * size, ports.data() + count, count,
                     work);
    const double* i2_re = work + 2 * count;
    const double* i2_im = work + 3 * count;
    const double* i1_re = work + 4 * count;
    const double* i1_im = work + 5 * count;
    std::complex<double> sum1 = 0.0;
    std::complex<double> sum2 = 0.0;
    for (int k = 0; k < count; ++k) {
        const cd i1(i1_re[k], i1_im[k]);
        ports[static_cast<std::size_t>(k)].current = i1;
        sum1 += i1;
        sum2 += cd(i2_re[k], i2_im[k]);
    }
    // Again the ground takes whatever makes all port currents sum to zero.
    ground_port->current = (-sum1) - sum2;
}

double ShuntLine::forward_step() {
    refresh_derived();
    if (n != 1 || !one_conductor_pointers_valid())
        return by_size(n, [this](auto size) { return forward_kernel<decltype(size)::value>(); });
    const std::complex<double> v1(side1_potential[0], side1_potential[1]);
    const std::complex<double> i1 = *side1_current;
    const std::complex<double> v2_old(side2_potential[0], side2_potential[1]);
    // V2 = A V1 - B I1, with scalars, from the solver's copy of V1.
    const std::complex<double> v2_new = scalar_a * v1 - scalar_b * i1;
    // Only the solver's copy: the node's own value keeps its start value.
    side2_potential[0] = v2_new.real();
    side2_potential[1] = v2_new.imag();
    return potential_change(v2_new, v2_old);
}

template <int N>
double ShuntLine::forward_kernel() {
    // refresh_derived has already run in forward_step before this kernel is called.
    const int count = N > 0 ? N : n;
    const std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(count);
    double fixed[N > 0 ? 8 * N : 1];
    cd fixed_potentials[N > 0 ? 2 * N : 1];
    double* work = N > 0 ? fixed : work_.data();
    cd* v2 = N > 0 ? fixed_potentials : work_potentials_.data();
    cd* old = v2 + count;
    // V2 = A V1 - B I1.
    chain_product<N>(split_chain_.data(), split_chain_.data() + 2 * size, ports.data(), count, work);
    // chain_product left A V1 - B I1 at 4 count and 5 count.
    for (int k = 0; k < count; ++k) v2[k] = cd(work[4 * count + k], work[5 * count + k]);
    return write_side2_potentials<N>(ports.data() + count, v2, old, count);
}

SweepRole ShuntLine::sweep_role(std::size_t k) const {
    // Port 2n, the last, is the ground.
    return k + 1 == ports.size() ? SweepRole::zero : side_role(k);
}

void ShuntLine::sweeping(bool solving) {
    trust_derived(solving);
    gather_side2_downstream(solving);
}

void ShuntLine::prefetch_step_data() const {
    Branch::prefetch_step_data();
    prefetch_vector(split_chain_);
}

const char* ShuntLine::kind_name() const { return "shunt line"; }

void ShuntLine::update_line_parameters(const std::complex<double>* y_shunt, const std::complex<double>* z_line) {
    // ports holds 2n + 1 ports, so integer halving gives n: 7 ports give 3 conductors.
    const ShuntLineMatrices m = compute_matrices(static_cast<int>(ports.size() / 2), y_shunt, z_line);
    y11.set_value(m.y11);
    y12.set_value(m.y12);
    y21.set_value(m.y21);
    y22.set_value(m.y22);
    yg.set_value(m.yg.col(0));
    y2g.set_value(m.y2g);
    y1g.set_value(m.y1g);
}
