#pragma once
// Fixtures of the library window's tests: a private HOME, Trash and settings folder, bundles made
// in a temporary folder, and a store that lists them.

#include "app/library/VMSheetPresenter.h"
#include "app/restore/App2IPSWService.h"
#include "app/restore/App2RestoreImageStore.h"
#include "app/shell/App2AppDelegate.h"
#include "app/shell/FocusedValues.h"
#include "app/shell/ShellTestSupport.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <QMessageBox>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace pelko::app::testing {

class LibraryFixture {
public:
    LibraryFixture();

    ShellFixture& shell() { return *m_shell; }
    App2VMStore& store() { return *m_store; }
    App2AppDelegate& delegate() { return m_delegate; }
    const QTemporaryDir& home() const { return m_home; }

    // A bundle "<name>.PelkoVM" in the folder, added to the store; returns its row.
    App2VM addVM(const std::string& name, bool installed = true);

private:
    QTemporaryDir m_home;
    pelko::testing::ScopedEnvironment m_homeVariable;
    pelko::testing::ScopedEnvironment m_dataHome;
    std::unique_ptr<ShellFixture> m_shell;
    std::unique_ptr<App2VMStore> m_store;
    App2AppDelegate m_delegate;
};

// The library's sheet presenter over a fixture's store, with restore images from a feed that
// answers nothing and no window to open.
class SheetPresenterFixture {
public:
    explicit SheetPresenterFixture(LibraryFixture& library);

    VMSheetPresenter& presenter() { return m_presenter; }

private:
    struct NoScenes : SceneOpener {
        bool canOpenWindow(const QString&) const override { return false; }
        void openWindow(const QString&) override {}
    };

    App2IPSWService m_service;
    App2RestoreImageStore m_restoreStore;
    NoScenes m_scenes;
    VMSheetPresenter m_presenter;
};

// Whether the alert reads as the library's alerts do: `title` as its caption and in bold above
// `message`, both as plain text.
::testing::AssertionResult showsTitleAndMessage(const QMessageBox* alert, const QString& title,
                                                const QString& message);

}  // namespace pelko::app::testing
