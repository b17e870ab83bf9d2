#pragma once
// A small state machine: a manager owns the current state object and hands it the context the
// states work on. A state may replace itself through the manager from inside one of its own
// operations; the old object is deleted by that call, so such an operation must not touch its
// members after ChangeState returns.
#include <memory>
#include <utility>

#include "NativeFramework/KVCore/KVCore/Exception.h"

namespace KVCore {

class CFwkBaseState {
public:
    virtual ~CFwkBaseState() = default;

protected:
    CFwkBaseState() = default;
    CFwkBaseState(const CFwkBaseState&) = delete;
    CFwkBaseState& operator=(const CFwkBaseState&) = delete;
};

template <class TContext, class TState>
class CBaseStateManager;

template <class TContext>
class CBaseState : public CFwkBaseState {
public:
    using Manager = CBaseStateManager<TContext, CBaseState<TContext>>;

    virtual void OnEnter() {}
    virtual void OnExit() {}
    ~CBaseState() override = default;

    // The manager that installed the state; null before that.
    Manager* GetStateManager() const { return m_stateManager; }
    void SetStateManager(Manager* manager) { m_stateManager = manager; }

private:
    Manager* m_stateManager = nullptr;
};

template <class TContext, class TState>
class CBaseStateManager {
public:
    explicit CBaseStateManager(TContext& context) : m_context(context) {}
    virtual ~CBaseStateManager() = default;
    CBaseStateManager(const CBaseStateManager&) = delete;
    CBaseStateManager& operator=(const CBaseStateManager&) = delete;

    // Installs the first state (takes it over, also when it raises "Initial state already set").
    void SetInitialState(TState* newState) {
        std::unique_ptr<TState> state(newState);
        if (m_initialStateSet) KV_THROW(CInvalidOperationException, L"Initial state already set");
        m_initialStateSet = true;
        m_currentState = std::move(state);
        m_currentState->SetStateManager(this);
        m_currentState->OnEnter();
    }

    // Replaces the current state (takes the new one over, also when it raises).
    void ChangeState(TState* newState) {
        std::unique_ptr<TState> state(newState);
        if (!m_initialStateSet) KV_THROW(CInvalidOperationException, L"Initial state has not been set");
        state->SetStateManager(this);
        if (m_currentState) m_currentState->OnExit();
        std::unique_ptr<TState> old = std::exchange(m_currentState, std::move(state));
        old.reset();
        m_currentState->OnEnter();
    }

    TState* operator->() const {
        if (!m_initialStateSet) KV_THROW(CInvalidOperationException, L"Initial state has not been set");
        return m_currentState.get();
    }

    TContext& GetContext() const { return m_context; }
    bool IsInitialStateSet() const { return m_initialStateSet; }

private:
    std::unique_ptr<TState> m_currentState;
    TContext& m_context;
    bool m_initialStateSet = false;
};

// The manager's form for one context type.
template <class TContext>
class CStateManager : public CBaseStateManager<TContext, CBaseState<TContext>> {
public:
    using CBaseStateManager<TContext, CBaseState<TContext>>::CBaseStateManager;
};

}  // namespace KVCore
