#pragma once
// Base of every solver: the value vectors the network's records are linked to.
#include <atomic>
#include <thread>
#include <utility>

#include "network/network.hpp"
#include "solvers/sweep_plan.hpp"

class AbstractSolver {
public:
    ElectricalNetwork* network;  // not owned
    VectorXd variables;
    VectorXd initial_variables;
    VectorXd parameters;

    explicit AbstractSolver(ElectricalNetwork* network);
    // Unlinks the network's records when the binding in force is this solver's, so nothing keeps
    // reading the freed vectors.
    virtual ~AbstractSolver();

    virtual std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) = 0;

    // Restores the variables of the end of construction, in place.
    void reset_inputs();
    // Copies variables.size() values into the variables, in place.
    void set_variables(const double* values);
    // Copies the variables into out (variables.size() values): refused while another thread
    // solves, which writes them meanwhile.
    void get_variables(double* out) const;

    AbstractSolver(const AbstractSolver&) = delete;
    AbstractSolver& operator=(const AbstractSolver&) = delete;

    // Marks the solver as at work on this thread while it lives. A call from another thread
    // meanwhile is refused before it changes anything; calls nest on one thread.
    class Busy {
    public:
        explicit Busy(const AbstractSolver& solver);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        const AbstractSolver& solver_;
        bool outermost_;
    };

protected:
    // The network's start values into variables and parameters (sizes fixed from then on).
    void load_initial_values();
    // The address the network records for a binding to this solver's vectors.
    const double* binding_key() const;

private:
    mutable std::atomic<std::thread::id> worker_{};  // no thread while idle
};

// One sweep per iteration: backward steps in reverse element order, then forward steps in order.
// A solve refuses what the sweep cannot solve, and reports convergence only over a load flow.
class BackwardForward : public AbstractSolver {
public:
    explicit BackwardForward(ElectricalNetwork* network);
    std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) override;

private:
    SweepPlan plan;
};
