// The page object's window lookup and window creation.
#include "ui/windows/AppJsApi.h"

#include "core/app/MyException.h"
#include "core/app/SoftphoneApp.h"
#include "ui/browser/UiPaths.h"
#include "ui/windows/GenericBrowserWindow.h"

#include <QDir>
#include <QFileInfo>

BrowserWindowBase* AppJsApi::FindWindow(const QString& name) {
    if (!gApp) return nullptr;
    IAppPageWindow* window = gApp->FindWindow(name);
    if (auto* frame = dynamic_cast<BrowserFrame*>(window)) return frame->GetBrowserWindow();
    return dynamic_cast<BrowserWindowBase*>(window);
}

void AppJsApi::CreateBrowserWindow(unsigned accessMask, const QString& htmlPath, int width, int height, int x, int y,
                                   int options, const QString& name, QWidget* parent) {
    // Only an existing page inside the page folder, whatever the path spells
    // (links, "%2e" or an absolute path after "htmlUI/").
    const QString pages = QFileInfo(UiApplicationDir() + QStringLiteral("/htmlUI")).canonicalFilePath();
    const QFileInfo page(htmlPath);
    const QString canonical = page.canonicalFilePath();
    if (pages.isEmpty() || canonical.isEmpty() || !page.isFile() ||
        !canonical.startsWith(pages + QLatin1Char('/')))
        throw MyException("createWindow: the page does not exist inside the application's htmlUI folder");
    // A window never gets a group its opener lacks.
    if (auto* opener = dynamic_cast<BrowserWindowBase*>(parent)) accessMask &= opener->GetAccessMask();
    new GenericBrowserWindow(accessMask, parent, canonical, name, QSize(width, height), QPoint(x, y), options);
}
