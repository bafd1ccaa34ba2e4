#pragma once
// The verdict on a converged Newton-family solve whose potentials stand beyond what the sources give.
// Where constant-power loads hang on a node that nothing holds, Newton's steps carry its potential
// out until its currents fall under the tolerance: such a run-away is refused. A screen against each
// part's bound picks the suspects; the Newton steps that would follow the final state, taken on a
// copy of it, tell a run-away from a load flow that lies beyond the bound.
#include <cstddef>
#include <vector>

#include "network/network.hpp"
#include "solvers/voltage_bounds.hpp"

// What the verdict asks of its solver.
class NewtonStepper {
public:
    // The residuals at the present variables.
    virtual void residuals(VectorXd& f) = 0;
    // The Newton correction that the residuals f ask for at the present variables, into dx; false
    // when the Jacobian there cannot be factorised or the correction is not finite.
    virtual bool correction(const VectorXd& f, VectorXd& dx) = 0;

protected:
    ~NewtonStepper() = default;
};

class RunAwayCheck {
public:
    explicit RunAwayCheck(const ElectricalNetwork& network);

    // Whether the state that met the tolerance (variables, their residuals f) holds nodes beyond their
    // bound that may have run away. parameters: the solver's own parameter vector. Cheap: one pass
    // over the nodes.
    bool screen(const VectorXd& variables, const VectorXd& f, double tolerance, const double* parameters);
    // After a screen that found suspects: throws std::runtime_error when the state is no load flow but
    // a run-away, or a stop far from the load flow that Newton's steps settle on. Otherwise returns
    // with the variables and the port currents as they were, bit for bit. elsewhere: how the refusal of
    // a run-away ends, where a load flow may exist out of the solver's reach; other_solver: the solver a
    // loose stop may try instead.
    void confirm(VectorXd& variables, const VectorXd& f, NewtonStepper& stepper, const char* elsewhere,
                 const char* other_solver);

    // The Newton steps the last confirmation took (for the benchmarks).
    int steps() const { return steps_; }

private:
    struct Suspect {
        std::size_t node;
        Eigen::Index variable;  // its real part's
        double potential, bound;
        double current;     // the largest of its ports' currents
        double correction;  // at the state the steps have reached
        double potential_now, current_now, residual_now;  // there
    };
    enum class Verdict { load_flow, run_away, stopped_away };

    // The suspects' potentials, corrections and currents at the present variables.
    void measure(const VectorXd& variables, const VectorXd& f, const VectorXd& dx);
    // The Newton steps from the final state (its residuals f, its correction dx), on the variables
    // the caller restores.
    Verdict walk(VectorXd& variables, VectorXd f, VectorXd dx, NewtonStepper& stepper);
    // Computes the port currents of the elements at the suspects' nodes.
    void compute_suspect_currents();
    [[noreturn]] void refuse(const Suspect& s, Verdict verdict, const char* elsewhere, const char* other_solver) const;

    const ElectricalNetwork& network_;
    VoltageBounds bounds_;
    std::vector<Suspect> suspects_;  // found by the screen
    std::vector<Element*> touched_;  // the elements with a port at a suspect's node
    std::size_t blamed_ = 0;         // the suspect a verdict of the steps names
    double settled_at_ = 0.0;        // where the steps settled, for a stop away from the load flow
    int steps_ = 0;
};
