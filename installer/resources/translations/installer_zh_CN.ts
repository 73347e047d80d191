<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AnnouncedUpdateSource</name>
    <message>
        <source>The downloaded update is version %1, but version %2 was announced; it has not been installed.</source>
        <translation>下载的更新是版本 %1，但公布的是版本 %2；未安装该更新。</translation>
    </message>
    <message>
        <source>The downloaded update is version %1, which is not newer than the installed version %2; it has not been installed.</source>
        <translation>下载的更新是版本 %1，并不比已安装的版本 %2 新；未安装该更新。</translation>
    </message>
</context>
<context>
    <name>InstallLock</name>
    <message>
        <source>The lock file %1 of the installation directory was refused: %2.</source>
        <translation>安装目录的锁文件 %1 被拒绝：%2。</translation>
    </message>
    <message>
        <source>it cannot be created (%1)</source>
        <translation>无法创建它（%1）</translation>
    </message>
    <message>
        <source>it cannot be locked (%1)</source>
        <translation>无法锁定它（%1）</translation>
    </message>
    <message>
        <source>it cannot be opened (%1)</source>
        <translation>无法打开它（%1）</translation>
    </message>
    <message>
        <source>it is a FIFO</source>
        <translation>它是一个 FIFO（命名管道）</translation>
    </message>
    <message>
        <source>it is a directory</source>
        <translation>它是一个目录</translation>
    </message>
    <message>
        <source>it is a symbolic link</source>
        <translation>它是一个符号链接</translation>
    </message>
    <message>
        <source>it is no regular file</source>
        <translation>它不是普通文件</translation>
    </message>
    <message>
        <source>it keeps being replaced while it is being locked</source>
        <translation>在锁定过程中它不断被替换</translation>
    </message>
</context>
<context>
    <name>InstallationManager</name>
    <message>
        <source>Another installation into %1 is in progress. Please wait until it has finished and try again.</source>
        <translation>另一个安装程序正在安装到 %1。请等待它完成后再试。</translation>
    </message>
    <message>
        <source>The installation directory %1 contains &quot;:&quot;, which the search path (PATH) cannot hold, so it was not added to it. Everything else has been installed.</source>
        <translation>安装目录 %1 包含“:”，搜索路径（PATH）无法容纳它，因此没有将其加入搜索路径。其他内容均已安装。</translation>
    </message>
    <message>
        <source>your home directory</source>
        <translation>您的主目录</translation>
    </message>
    <message>
        <source>the directory that %1 names</source>
        <translation>%1 所指的目录</translation>
    </message>
    <message>
        <source>your desktop directory</source>
        <translation>您的桌面目录</translation>
    </message>
    <message>
        <source>Brackmoor cannot be installed: the name of %1, &quot;%2&quot;, is not UTF-8 text. The installer would write to another directory instead, so it has installed nothing. Please use a directory whose name is UTF-8 text.</source>
        <translation>无法安装 Brackmoor：%1的名称“%2”不是 UTF-8 文本。安装程序会改为写入另一个目录，因此没有安装任何内容。请使用名称为 UTF-8 文本的目录。</translation>
    </message>
    <message>
        <source>Brackmoor cannot be installed into &quot;%1&quot;: a directory on that path has a name that is not UTF-8 text, and the installer would create another directory in its place. Please choose a directory whose name is UTF-8 text.</source>
        <translation>无法将 Brackmoor 安装到“%1”：该路径上有一个目录的名称不是 UTF-8 文本，安装程序会在其位置另建一个目录。请选择名称为 UTF-8 文本的目录。</translation>
    </message>
    <message>
        <source>Installation completed successfully.</source>
        <translation>安装成功完成。</translation>
    </message>
</context>
<context>
    <name>InstallerWindow</name>
    <message>
        <source>the update is larger than %1, the most this installer accepts</source>
        <translation>更新大于 %1，超出了此安装程序可接受的上限</translation>
    </message>
    <message>
        <source>no data arrived for %1 seconds</source>
        <translation>%1 秒内没有收到任何数据</translation>
    </message>
    <message>
        <source>A new version is available: %1

Would you like to download it now?</source>
        <translation>有新版本可用：%1

是否立即下载？</translation>
    </message>
    <message>
        <source>Add to System PATH</source>
        <translation>添加到系统 PATH</translation>
    </message>
    <message>
        <source>Are you sure you want to cancel the installation?</source>
        <translation>确定要取消安装吗？</translation>
    </message>
    <message>
        <source>Brackmoor has been successfully installed.</source>
        <translation>Brackmoor 已成功安装。</translation>
    </message>
    <message>
        <source>Brackmoor has been successfully upgraded.</source>
        <translation>Brackmoor 已成功升级。</translation>
    </message>
    <message>
        <source>Brackmoor Installer</source>
        <translation>Brackmoor 安装程序</translation>
    </message>
    <message>
        <source>Brackmoor Upgrade</source>
        <translation>Brackmoor 升级</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>浏览...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Cancel Installation</source>
        <translation>取消安装</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>正在检查更新...</translation>
    </message>
    <message>
        <source>Click Install to begin the installation process</source>
        <translation>点击&quot;安装&quot;开始安装过程</translation>
    </message>
    <message>
        <source>Click Upgrade to begin the upgrade process</source>
        <translation>点击&quot;升级&quot;开始升级过程</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Create Desktop Shortcut</source>
        <translation>创建桌面快捷方式</translation>
    </message>
    <message>
        <source>Create Start Menu Shortcut</source>
        <translation>创建开始菜单快捷方式</translation>
    </message>
    <message>
        <source>Directory Creation Failed</source>
        <translation>创建目录失败</translation>
    </message>
    <message>
        <source>Directory Not Empty</source>
        <translation>目录不为空</translation>
    </message>
    <message>
        <source>Download completed. Installing update...</source>
        <translation>下载完成。正在安装更新...</translation>
    </message>
    <message>
        <source>Download Error</source>
        <translation>下载错误</translation>
    </message>
    <message>
        <source>Download failed: %1</source>
        <translation>下载失败：%1</translation>
    </message>
    <message>
        <source>Downloading update: %1%</source>
        <translation>正在下载更新：%1%</translation>
    </message>
    <message>
        <source>Failed to create temporary directory</source>
        <translation>创建临时目录失败</translation>
    </message>
    <message>
        <source>Failed to create the installation directory. Please select a different location.</source>
        <translation>创建安装目录失败。请选择其他位置。</translation>
    </message>
    <message>
        <source>Failed to download the update: %1</source>
        <translation>下载更新失败：%1</translation>
    </message>
    <message>
        <source>Failed to install Brackmoor: %1</source>
        <translation>安装 Brackmoor 失败：%1</translation>
    </message>
    <message>
        <source>Failed to obtain necessary permissions. Please try running the installer as administrator.</source>
        <translation>获取必要的权限失败。请尝试以管理员身份运行安装程序。</translation>
    </message>
    <message>
        <source>Failed to save the downloaded file</source>
        <translation>保存下载的文件失败</translation>
    </message>
    <message>
        <source>Failed to save the downloaded file.</source>
        <translation>保存下载的文件失败。</translation>
    </message>
    <message>
        <source>Failed to start the installation process.</source>
        <translation>启动安装过程失败。</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>安装</translation>
    </message>
    <message>
        <source>Install Directory:</source>
        <translation>安装目录：</translation>
    </message>
    <message>
        <source>Installation Complete</source>
        <translation>安装完成</translation>
    </message>
    <message>
        <source>Installation completed successfully.</source>
        <translation>安装成功完成。</translation>
    </message>
    <message>
        <source>Installation Failed</source>
        <translation>安装失败</translation>
    </message>
    <message>
        <source>Installation failed.</source>
        <translation>安装失败。</translation>
    </message>
    <message>
        <source>Installation in progress...</source>
        <translation>正在安装...</translation>
    </message>
    <message>
        <source>Installation Options</source>
        <translation>安装选项</translation>
    </message>
    <message>
        <source>Invalid Directory</source>
        <translation>无效的目录</translation>
    </message>
    <message>
        <source>its signature could not be downloaded (%1)</source>
        <translation>无法下载其签名（%1）</translation>
    </message>
    <message>
        <source>New version %1 available. Downloading...</source>
        <translation>有新版本 %1 可用。正在下载...</translation>
    </message>
    <message>
        <source>No Updates</source>
        <translation>没有更新</translation>
    </message>
    <message>
        <source>Permission Error</source>
        <translation>权限错误</translation>
    </message>
    <message>
        <source>Permission Warning</source>
        <translation>权限警告</translation>
    </message>
    <message>
        <source>Please select an installation directory.</source>
        <translation>请选择安装目录。</translation>
    </message>
    <message>
        <source>Select Installation Directory</source>
        <translation>选择安装目录</translation>
    </message>
    <message>
        <source>The downloaded update could not be verified.</source>
        <translation>无法验证下载的更新。</translation>
    </message>
    <message>
        <source>The downloaded update could not be verified: %1</source>
        <translation>无法验证下载的更新：%1</translation>
    </message>
    <message>
        <source>the installer&apos;s update key is not a usable Ed25519 public key</source>
        <translation>安装程序的更新密钥不是可用的 Ed25519 公钥</translation>
    </message>
    <message>
        <source>The selected directory is not empty. Installing in a non-empty directory may overwrite existing files. Do you want to continue?</source>
        <translation>所选目录不为空。在非空目录中安装可能会覆盖现有文件。是否继续？</translation>
    </message>
    <message>
        <source>the signature does not match the package</source>
        <translation>签名与更新包不匹配</translation>
    </message>
    <message>
        <source>the signature is not a valid Ed25519 signature</source>
        <translation>签名不是有效的 Ed25519 签名</translation>
    </message>
    <message>
        <source>The update address is not a secure (HTTPS) address: %1</source>
        <translation>更新地址不是安全的（HTTPS）地址：%1</translation>
    </message>
    <message>
        <source>this installer was built without a key to verify updates with, so it installs none</source>
        <translation>此安装程序构建时没有用于验证更新的密钥，因此不会安装任何更新</translation>
    </message>
    <message>
        <source>Update Available</source>
        <translation>有可用更新</translation>
    </message>
    <message>
        <source>Update check failed: %1</source>
        <translation>检查更新失败：%1</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>升级</translation>
    </message>
    <message>
        <source>Upgrade Complete</source>
        <translation>升级完成</translation>
    </message>
    <message>
        <source>Upgrade completed successfully.</source>
        <translation>升级成功完成。</translation>
    </message>
    <message>
        <source>Upgrading Brackmoor from version %1 to %2.
Click Upgrade to begin the upgrade process.</source>
        <translation>正在将 Brackmoor 从版本 %1 升级到 %2。
点击&quot;升级&quot;开始升级过程。</translation>
    </message>
    <message>
        <source>Upgrading Brackmoor to a newer version.
Click Upgrade to begin the upgrade process.</source>
        <translation>正在将 Brackmoor 升级到新版本。
点击&quot;升级&quot;开始升级过程。</translation>
    </message>
    <message>
        <source>Waiting for the cancelled installation to stop...</source>
        <translation>正在等待已取消的安装停止...</translation>
    </message>
    <message>
        <source>Warning: You may not have permission to write to this directory.</source>
        <translation>警告：您可能没有写入此目录的权限。</translation>
    </message>
    <message>
        <source>Welcome to the Brackmoor installer.
Please select an installation location and options below.</source>
        <translation>欢迎使用 Brackmoor 安装程序。
请在下方选择安装位置和选项。</translation>
    </message>
    <message>
        <source>You are using the latest version of Brackmoor.</source>
        <translation>您正在使用最新版本的 Brackmoor。</translation>
    </message>
    <message>
        <source>You are using the latest version.</source>
        <translation>您正在使用最新版本。</translation>
    </message>
    <message>
        <source>You may not have permission to write to the selected directory. Would you like to try to request elevated permissions?</source>
        <translation>您可能没有写入所选目录的权限。是否尝试请求提升权限？</translation>
    </message>
    <message>
        <source>No Home Directory</source>
        <translation>没有主目录</translation>
    </message>
    <message>
        <source>Brackmoor cannot be installed: no home directory was found for your user account (HOME is not set, and the account has none in the user database).</source>
        <translation>无法安装 Brackmoor：找不到您的用户帐户的主目录（未设置 HOME，用户数据库中也没有该帐户的主目录）。</translation>
    </message>
    <message>
        <source>Unusable Directory Name</source>
        <translation>无法使用的目录名称</translation>
    </message>
    <message>
        <source>Warning: A name on this path is not UTF-8 text; Brackmoor cannot be installed here.</source>
        <translation>警告：此路径中有名称不是 UTF-8 文本，无法将 Brackmoor 安装到此处。</translation>
    </message>
    <message>
        <source>The installation directory &quot;%1&quot; is a relative path. Please enter a full path that starts with &quot;/&quot;, or with &quot;~/&quot; for a directory in your home directory.</source>
        <translation>安装目录“%1”是相对路径。请输入以“/”开头的完整路径，或以“~/”开头表示主目录中的目录。</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Brackmoor has been successfully upgraded.</source>
        <translation>Brackmoor 已成功升级。</translation>
    </message>
    <message>
        <source>Permission Error</source>
        <translation>权限错误</translation>
    </message>
    <message>
        <source>Upgrade Complete</source>
        <translation>升级完成</translation>
    </message>
</context>
<context>
    <name>UpgradeGenerator</name>
    <message>
        <source>Browse...</source>
        <translation>浏览...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>UpdateChecker</name>
    <message>
        <source>No data arrived from the update server for %1 seconds</source>
        <translation>更新服务器在 %1 秒内没有返回任何数据</translation>
    </message>
</context>
</TS>
