// Suspend as the simulated device sees it: the hub suspends and resumes its port, and a device
// that loses its class controls in suspend comes back with them at their defaults, or with values
// of its own; and the values a device takes by itself.
#include "sim/SimDevice.h"

namespace sim {

void SimDevice::SetLosesControlsOnSuspend(bool loses)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_losesControls = loses;
}

bool SimDevice::LosesControlsOnSuspend()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_losesControls;
}

bool SimDevice::PortIsSuspended()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_suspended;
}

uint32_t SimDevice::Suspensions()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_suspensions;
}

void SimDevice::SetOwnValuesAtReset(bool own)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ownValuesAtReset = own;
}

void SimDevice::PortSuspended(bool suspended)
{
    bool own = false;
    std::vector<Key> resumed;  // the changes it made in the suspend, which it reports once resumed
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_suspended = suspended;
        if (!suspended) {
            resumed.swap(m_unannounced);
        } else {
            m_suspensions++;
            own = m_losesControls && m_ownValuesAtReset;
            if (own) {
                m_unannounced = TakeOwnValuesLocked();
            } else if (m_losesControls) {
                for (const auto& [key, cur] : m_controlDefaults) {
                    auto it = m_controls.find(key);
                    if (it != m_controls.end()) {
                        it->second.Cur = cur;
                    }
                }
                m_controlDefaults.clear();
            }
        }
    }
    if (own) {
        TakeChipsOwnValues();
    }
    for (const Key& key : resumed) {
        PostStatus(key.Entity, key.Selector, key.Channel);
    }
}

void SimDevice::TakeOwnValues()
{
    std::vector<Key> changed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        changed = TakeOwnValuesLocked();
    }
    TakeChipsOwnValues();
    for (const Key& key : changed) {
        PostStatus(key.Entity, key.Selector, key.Channel);
    }
}

std::vector<SimDevice::Key> SimDevice::TakeOwnValuesLocked()
{
    constexpr uint8_t kOutputType = 0x08;
    std::vector<Key> changed;
    for (auto& [key, values] : m_controls) {
        // A clock's controls (its validity, a selector's input) are not the device's settings.
        const auto entity = m_entities.find(key.Entity);
        const bool clock = entity != m_entities.end() && entity->second[2] >= 0x0A && entity->second[2] <= 0x0C;
        if (!clock && values.Cur != values.Min) {
            values.Cur = values.Min;
            // The every-channel entry stands for channels not asked for yet: nothing to report.
            if (key.Channel != 0xFF) {
                changed.push_back(key);
            }
        }
    }
    // What the device holds now is where a loss in a suspend returns it to.
    m_controlDefaults.clear();
    for (const auto& [terminal, types] : m_outputTypes) {
        uint16_t& cur = m_outputCur[terminal];
        if (!types.empty() && cur != types.front()) {
            cur = types.front();
            changed.push_back({terminal, kOutputType, 0});
        }
    }
    return changed;
}

void SimDevice::TakeChipsOwnValues()
{
    std::vector<std::shared_ptr<ChipBehaviour>> chips;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        chips = m_chips;
    }
    for (const auto& chip : chips) {
        chip->TakeOwnValues();
    }
}

// Called with the lock held, before the SET_CUR changes the value.
void SimDevice::NoteControlWrite(const Key& key, const ControlValues& values)
{
    m_controlDefaults.emplace(key, values.Cur);
}

}  // namespace sim
