#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "NativeFramework/KVCore/KVCore/Exception.h"
#include "NativeFramework/KVCore/KVCore/StateManager.h"

namespace {

using namespace KVCore;

struct Journal {
    std::vector<std::wstring> events;
};

class RecordingState : public CBaseState<Journal> {
public:
    explicit RecordingState(std::wstring name) : m_name(std::move(name)) {}
    ~RecordingState() override { Log(L"destroyed"); }
    void OnEnter() override { Log(L"enter"); }
    void OnExit() override { Log(L"exit"); }

    // Replaces itself, as a state does from inside its own operation.
    void MoveOn(const std::wstring& next) { GetStateManager()->ChangeState(new RecordingState(next)); }
    const std::wstring& Name() const { return m_name; }

private:
    void Log(const wchar_t* what) {
        if (GetStateManager()) GetStateManager()->GetContext().events.push_back(m_name + L" " + what);
    }
    std::wstring m_name;
};

std::wstring MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CInvalidOperationException& e) {
        return e.GetMessage();
    }
    return L"(nothing raised)";
}

TEST(StateManagerTest, StatesEnterAndLeaveInOrderAndTheOldOneIsDeletedBeforeTheNewOneEnters) {
    Journal journal;
    {
        CStateManager<Journal> manager(journal);
        manager.SetInitialState(new RecordingState(L"first"));
        EXPECT_EQ(manager.operator->()->GetStateManager(), &manager);
        static_cast<RecordingState*>(manager.operator->())->MoveOn(L"second");
        EXPECT_EQ(static_cast<RecordingState*>(manager.operator->())->Name(), L"second");
    }
    EXPECT_EQ(journal.events, (std::vector<std::wstring>{L"first enter", L"first exit", L"first destroyed",
                                                         L"second enter", L"second destroyed"}));
}

TEST(StateManagerTest, MisuseRaisesTheManagersTexts) {
    Journal journal;
    CStateManager<Journal> manager(journal);
    EXPECT_EQ(MessageOf([&] { manager.operator->(); }), L"Initial state has not been set");
    EXPECT_EQ(MessageOf([&] { manager.ChangeState(new RecordingState(L"early")); }),
              L"Initial state has not been set");
    manager.SetInitialState(new RecordingState(L"first"));
    EXPECT_EQ(MessageOf([&] { manager.SetInitialState(new RecordingState(L"again")); }), L"Initial state already set");
    // The refused states were taken over and deleted without entering; the first stays current.
    EXPECT_EQ(static_cast<RecordingState*>(manager.operator->())->Name(), L"first");
    EXPECT_EQ(journal.events, (std::vector<std::wstring>{L"first enter"}));
}

}  // namespace
