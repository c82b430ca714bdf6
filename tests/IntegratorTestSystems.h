#ifndef VARN_INTEGRATOR_TEST_SYSTEMS_H_
#define VARN_INTEGRATOR_TEST_SYSTEMS_H_

// Small Systems shared by the integrator tests: independent harmonic
// oscillators tied to fixed (massless) anchors, a periodic box of rigid
// waters, and Maxwell-Boltzmann velocities.

#include "raduvo/Context.h"
#include "raduvo/HarmonicBondForce.h"
#include "raduvo/Integrator.h"
#include "raduvo/NonbondedForce.h"
#include "raduvo/System.h"
#include "raduvo/Units.h"
#include "raduvo/Vec3.h"

#include <cmath>
#include <random>
#include <vector>

namespace VarnTest {

/**
 * count three-dimensional harmonic oscillators: particle i (mass masses[i %
 * size]) is bound by a spring of rest length 0 and constant springs[i %
 * size] to a massless anchor that never moves. Each oscillator is
 * isotropic, its components independent, with omega = sqrt(k/m). Particles
 * are ordered anchor, oscillator, anchor, oscillator, ...
 */
struct Oscillators {
    RaduVO::System system;
    std::vector<RaduVO::Vec3> positions;
    std::vector<int> anchor, particle;
    std::vector<double> k, mass;

    Oscillators(int count, const std::vector<double>& masses, const std::vector<double>& springs, double spread, unsigned int seed) {
        RaduVO::HarmonicBondForce* bonds = new RaduVO::HarmonicBondForce();
        system.addForce(bonds);
        std::mt19937 gen(seed);
        std::normal_distribution<double> normal(0.0, spread);
        for (int i = 0; i < count; i++) {
            RaduVO::Vec3 site(0.5*(i%4), 0.5*((i/4)%4), 0.5*(i/16));
            anchor.push_back(system.addParticle(0.0));
            positions.push_back(site);
            mass.push_back(masses[i%masses.size()]);
            k.push_back(springs[i%springs.size()]);
            particle.push_back(system.addParticle(mass.back()));
            positions.push_back(site+RaduVO::Vec3(normal(gen), normal(gen), normal(gen)));
            bonds->addBond(anchor.back(), particle.back(), 0.0, k.back());
        }
    }
    int degreesOfFreedom() const {
        return 3*(int) particle.size();
    }
    /** Displacement of oscillator i from its anchor. */
    RaduVO::Vec3 offset(const std::vector<RaduVO::Vec3>& pos, int i) const {
        return pos[particle[i]]-pos[anchor[i]];
    }
    /** The spring energy, in double precision. */
    double energy(const std::vector<RaduVO::Vec3>& pos) const {
        double e = 0;
        for (size_t i = 0; i < particle.size(); i++) {
            RaduVO::Vec3 d = offset(pos, (int) i);
            e += 0.5*k[i]*d.dot(d);
        }
        return e;
    }
};

/**
 * count particles without forces on the x axis, 0.1 nm apart, of masses
 * 1 + i amu except particle `massless` (mass 0; -1 for none), each with
 * velocity (1, -0.5 i, 0.25) nm/ps.
 */
struct FreeParticles {
    RaduVO::System system;
    std::vector<RaduVO::Vec3> positions, velocities;
    int massless;

    FreeParticles(int count, int massless) : massless(massless) {
        for (int i = 0; i < count; i++) {
            system.addParticle(i == massless ? 0.0 : 1.0+i);
            positions.push_back(RaduVO::Vec3(0.1*i, 0, 0));
            velocities.push_back(RaduVO::Vec3(1.0, -0.5*i, 0.25));
        }
    }
};

/** Velocities drawn from the Maxwell-Boltzmann distribution at temperature; massless particles get 0. */
inline std::vector<RaduVO::Vec3> thermalVelocities(const RaduVO::System& system, double temperature, unsigned int seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<RaduVO::Vec3> v(system.getNumParticles());
    for (int i = 0; i < system.getNumParticles(); i++) {
        double m = system.getParticleMass(i);
        double s = (m == 0 ? 0.0 : std::sqrt(RaduVO::BOLTZ*temperature/m));
        v[i] = RaduVO::Vec3(normal(gen), normal(gen), normal(gen))*s;
    }
    return v;
}

/** Rigid three-site waters on a cubic grid in a periodic box at liquid density, plus one massless particle. */
struct RigidWaterBox {
    RaduVO::System system;
    std::vector<RaduVO::Vec3> positions;
    int dof = 0;
    int massless = -1;

    explicit RigidWaterBox(int perSide) {
        using RaduVO::Vec3;
        const double spacing = 0.3107, r = 0.09572, theta = 104.52*M_PI/180;
        const double box = perSide*spacing;
        system.setDefaultPeriodicBoxVectors(Vec3(box, 0, 0), Vec3(0, box, 0), Vec3(0, 0, box));
        RaduVO::NonbondedForce* nonbonded = new RaduVO::NonbondedForce();
        nonbonded->setNonbondedMethod(RaduVO::NonbondedForce::CutoffPeriodic);
        nonbonded->setCutoffDistance(0.8);
        system.addForce(nonbonded);
        std::mt19937 gen(8);
        std::uniform_real_distribution<double> angle(0, 2*M_PI);
        for (int i = 0; i < perSide*perSide*perSide; i++) {
            Vec3 o(spacing*(i%perSide+0.5), spacing*((i/perSide)%perSide+0.5), spacing*(i/(perSide*perSide)+0.5));
            double phi = angle(gen);
            Vec3 u(std::cos(phi), std::sin(phi), 0), w(-std::sin(phi)*0.6, std::cos(phi)*0.6, 0.8);
            int a = system.addParticle(15.999), b = system.addParticle(1.008), c = system.addParticle(1.008);
            positions.push_back(o);
            positions.push_back(o+u*r);
            positions.push_back(o+(u*std::cos(theta)+w*std::sin(theta))*r);
            system.addConstraint(a, b, r);
            system.addConstraint(a, c, r);
            system.addConstraint(b, c, 2*r*std::sin(theta/2));
            nonbonded->addParticle(-0.834, 0.31507, 0.63627);
            nonbonded->addParticle(0.417, 1.0, 0.0);
            nonbonded->addParticle(0.417, 1.0, 0.0);
            nonbonded->addException(a, b, 0.0, 1.0, 0.0);
            nonbonded->addException(a, c, 0.0, 1.0, 0.0);
            nonbonded->addException(b, c, 0.0, 1.0, 0.0);
            dof += 6;
        }
        massless = system.addParticle(0.0);
        positions.push_back(Vec3(0.5*box, 0.5*box, 0.5*box+0.01));
        nonbonded->addParticle(0.0, 1.0, 0.0);
    }
};

/**
 * The bath temperature a thermostatting integrator holds in a RigidWaterBox.
 * start() puts the box on its constraints with every velocity 0 but the
 * massless particle's (the bath must heat the box) and runs `equilibration`
 * steps; sample() then averages the instantaneous temperature over
 * samples x stepsPerSample further steps. The forces are evaluated before
 * each kinetic energy, so that an integrator that reports it half a step
 * ahead shifts with the forces of the current positions.
 */
struct WaterBoxThermometer {
    RigidWaterBox& water;
    RaduVO::Context& context;
    RaduVO::Integrator& integrator;
    std::vector<RaduVO::Vec3> startVelocities;
    RaduVO::Vec3 masslessStart;   // as the precision stores it

    WaterBoxThermometer(RigidWaterBox& water, RaduVO::Context& context, RaduVO::Integrator& integrator) :
            water(water), context(context), integrator(integrator) {
    }
    void start(int equilibration) {
        context.setPositions(water.positions);
        context.applyConstraints(1e-5);
        startVelocities.assign(water.positions.size(), RaduVO::Vec3());
        startVelocities[water.massless] = RaduVO::Vec3(0.5, -0.5, 1);
        context.setVelocities(startVelocities);
        masslessStart = context.getPositions()[water.massless];
        integrator.step(equilibration);
    }
    /**
     * The mean temperature, and in standardError its statistical error: the
     * instantaneous temperature fluctuates by T sqrt(2/dof) and decorrelates
     * within 1/(2 gamma), so a window of samples x stepsPerSample x dt holds
     * about window x gamma independent values.
     */
    double sample(int samples, int stepsPerSample, double temperature, double friction, double& standardError) {
        double sum = 0;
        for (int s = 0; s < samples; s++) {
            integrator.step(stepsPerSample);
            context.getForces();
            sum += 2*context.getKineticEnergy()/(water.dof*RaduVO::BOLTZ);
        }
        const double window = samples*stepsPerSample*integrator.getStepSize();
        standardError = temperature*std::sqrt(2.0/water.dof)/std::sqrt(window*friction);
        return sum/samples;
    }
};

} // namespace VarnTest

#endif
