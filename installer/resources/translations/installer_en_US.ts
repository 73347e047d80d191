<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>AnnouncedUpdateSource</name>
    <message>
        <source>The downloaded update is version %1, but version %2 was announced; it has not been installed.</source>
        <translation>The downloaded update is version %1, but version %2 was announced; it has not been installed.</translation>
    </message>
    <message>
        <source>The downloaded update is version %1, which is not newer than the installed version %2; it has not been installed.</source>
        <translation>The downloaded update is version %1, which is not newer than the installed version %2; it has not been installed.</translation>
    </message>
</context>
<context>
    <name>InstallLock</name>
    <message>
        <source>The lock file %1 of the installation directory was refused: %2.</source>
        <translation>The lock file %1 of the installation directory was refused: %2.</translation>
    </message>
    <message>
        <source>it cannot be created (%1)</source>
        <translation>it cannot be created (%1)</translation>
    </message>
    <message>
        <source>it cannot be locked (%1)</source>
        <translation>it cannot be locked (%1)</translation>
    </message>
    <message>
        <source>it cannot be opened (%1)</source>
        <translation>it cannot be opened (%1)</translation>
    </message>
    <message>
        <source>it is a FIFO</source>
        <translation>it is a FIFO</translation>
    </message>
    <message>
        <source>it is a directory</source>
        <translation>it is a directory</translation>
    </message>
    <message>
        <source>it is a symbolic link</source>
        <translation>it is a symbolic link</translation>
    </message>
    <message>
        <source>it is no regular file</source>
        <translation>it is no regular file</translation>
    </message>
    <message>
        <source>it keeps being replaced while it is being locked</source>
        <translation>it keeps being replaced while it is being locked</translation>
    </message>
</context>
<context>
    <name>InstallationManager</name>
    <message>
        <source>Another installation into %1 is in progress. Please wait until it has finished and try again.</source>
        <translation>Another installation into %1 is in progress. Please wait until it has finished and try again.</translation>
    </message>
    <message>
        <source>The installation directory %1 contains &quot;:&quot;, which the search path (PATH) cannot hold, so it was not added to it. Everything else has been installed.</source>
        <translation>The installation directory %1 contains &quot;:&quot;, which the search path (PATH) cannot hold, so it was not added to it. Everything else has been installed.</translation>
    </message>
    <message>
        <source>your home directory</source>
        <translation>your home directory</translation>
    </message>
    <message>
        <source>the directory that %1 names</source>
        <translation>the directory that %1 names</translation>
    </message>
    <message>
        <source>your desktop directory</source>
        <translation>your desktop directory</translation>
    </message>
    <message>
        <source>Brackmoor cannot be installed: the name of %1, &quot;%2&quot;, is not UTF-8 text. The installer would write to another directory instead, so it has installed nothing. Please use a directory whose name is UTF-8 text.</source>
        <translation>Brackmoor cannot be installed: the name of %1, &quot;%2&quot;, is not UTF-8 text. The installer would write to another directory instead, so it has installed nothing. Please use a directory whose name is UTF-8 text.</translation>
    </message>
    <message>
        <source>Brackmoor cannot be installed into &quot;%1&quot;: a directory on that path has a name that is not UTF-8 text, and the installer would create another directory in its place. Please choose a directory whose name is UTF-8 text.</source>
        <translation>Brackmoor cannot be installed into &quot;%1&quot;: a directory on that path has a name that is not UTF-8 text, and the installer would create another directory in its place. Please choose a directory whose name is UTF-8 text.</translation>
    </message>
    <message>
        <source>Installation completed successfully.</source>
        <translation>Installation completed successfully.</translation>
    </message>
</context>
<context>
    <name>InstallerWindow</name>
    <message>
        <source>the update is larger than %1, the most this installer accepts</source>
        <translation>the update is larger than %1, the most this installer accepts</translation>
    </message>
    <message>
        <source>no data arrived for %1 seconds</source>
        <translation>no data arrived for %1 seconds</translation>
    </message>
    <message>
        <source>A new version is available: %1

Would you like to download it now?</source>
        <translation>A new version is available: %1

Would you like to download it now?</translation>
    </message>
    <message>
        <source>Add to System PATH</source>
        <translation>Add to System PATH</translation>
    </message>
    <message>
        <source>Are you sure you want to cancel the installation?</source>
        <translation>Are you sure you want to cancel the installation?</translation>
    </message>
    <message>
        <source>Brackmoor has been successfully installed.</source>
        <translation>Brackmoor has been successfully installed.</translation>
    </message>
    <message>
        <source>Brackmoor has been successfully upgraded.</source>
        <translation>Brackmoor has been successfully upgraded.</translation>
    </message>
    <message>
        <source>Brackmoor Installer</source>
        <translation>Brackmoor Installer</translation>
    </message>
    <message>
        <source>Brackmoor Upgrade</source>
        <translation>Brackmoor Upgrade</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Cancel Installation</source>
        <translation>Cancel Installation</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Checking for updates...</translation>
    </message>
    <message>
        <source>Click Install to begin the installation process</source>
        <translation>Click Install to begin the installation process</translation>
    </message>
    <message>
        <source>Click Upgrade to begin the upgrade process</source>
        <translation>Click Upgrade to begin the upgrade process</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Create Desktop Shortcut</source>
        <translation>Create Desktop Shortcut</translation>
    </message>
    <message>
        <source>Create Start Menu Shortcut</source>
        <translation>Create Start Menu Shortcut</translation>
    </message>
    <message>
        <source>Directory Creation Failed</source>
        <translation>Directory Creation Failed</translation>
    </message>
    <message>
        <source>Directory Not Empty</source>
        <translation>Directory Not Empty</translation>
    </message>
    <message>
        <source>Download completed. Installing update...</source>
        <translation>Download completed. Installing update...</translation>
    </message>
    <message>
        <source>Download Error</source>
        <translation>Download Error</translation>
    </message>
    <message>
        <source>Download failed: %1</source>
        <translation>Download failed: %1</translation>
    </message>
    <message>
        <source>Downloading update: %1%</source>
        <translation>Downloading update: %1%</translation>
    </message>
    <message>
        <source>Failed to create temporary directory</source>
        <translation>Failed to create temporary directory</translation>
    </message>
    <message>
        <source>Failed to create the installation directory. Please select a different location.</source>
        <translation>Failed to create the installation directory. Please select a different location.</translation>
    </message>
    <message>
        <source>Failed to download the update: %1</source>
        <translation>Failed to download the update: %1</translation>
    </message>
    <message>
        <source>Failed to install Brackmoor: %1</source>
        <translation>Failed to install Brackmoor: %1</translation>
    </message>
    <message>
        <source>Failed to obtain necessary permissions. Please try running the installer as administrator.</source>
        <translation>Failed to obtain necessary permissions. Please try running the installer as administrator.</translation>
    </message>
    <message>
        <source>Failed to save the downloaded file</source>
        <translation>Failed to save the downloaded file</translation>
    </message>
    <message>
        <source>Failed to save the downloaded file.</source>
        <translation>Failed to save the downloaded file.</translation>
    </message>
    <message>
        <source>Failed to start the installation process.</source>
        <translation>Failed to start the installation process.</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Finish</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Install</translation>
    </message>
    <message>
        <source>Install Directory:</source>
        <translation>Install Directory:</translation>
    </message>
    <message>
        <source>Installation Complete</source>
        <translation>Installation Complete</translation>
    </message>
    <message>
        <source>Installation completed successfully.</source>
        <translation>Installation completed successfully.</translation>
    </message>
    <message>
        <source>Installation Failed</source>
        <translation>Installation Failed</translation>
    </message>
    <message>
        <source>Installation failed.</source>
        <translation>Installation failed.</translation>
    </message>
    <message>
        <source>Installation in progress...</source>
        <translation>Installation in progress...</translation>
    </message>
    <message>
        <source>Installation Options</source>
        <translation>Installation Options</translation>
    </message>
    <message>
        <source>Invalid Directory</source>
        <translation>Invalid Directory</translation>
    </message>
    <message>
        <source>its signature could not be downloaded (%1)</source>
        <translation>its signature could not be downloaded (%1)</translation>
    </message>
    <message>
        <source>New version %1 available. Downloading...</source>
        <translation>New version %1 available. Downloading...</translation>
    </message>
    <message>
        <source>No Updates</source>
        <translation>No Updates</translation>
    </message>
    <message>
        <source>Permission Error</source>
        <translation>Permission Error</translation>
    </message>
    <message>
        <source>Permission Warning</source>
        <translation>Permission Warning</translation>
    </message>
    <message>
        <source>Please select an installation directory.</source>
        <translation>Please select an installation directory.</translation>
    </message>
    <message>
        <source>Select Installation Directory</source>
        <translation>Select Installation Directory</translation>
    </message>
    <message>
        <source>The downloaded update could not be verified.</source>
        <translation>The downloaded update could not be verified.</translation>
    </message>
    <message>
        <source>The downloaded update could not be verified: %1</source>
        <translation>The downloaded update could not be verified: %1</translation>
    </message>
    <message>
        <source>the installer&apos;s update key is not a usable Ed25519 public key</source>
        <translation>the installer&apos;s update key is not a usable Ed25519 public key</translation>
    </message>
    <message>
        <source>The selected directory is not empty. Installing in a non-empty directory may overwrite existing files. Do you want to continue?</source>
        <translation>The selected directory is not empty. Installing in a non-empty directory may overwrite existing files. Do you want to continue?</translation>
    </message>
    <message>
        <source>the signature does not match the package</source>
        <translation>the signature does not match the package</translation>
    </message>
    <message>
        <source>the signature is not a valid Ed25519 signature</source>
        <translation>the signature is not a valid Ed25519 signature</translation>
    </message>
    <message>
        <source>The update address is not a secure (HTTPS) address: %1</source>
        <translation>The update address is not a secure (HTTPS) address: %1</translation>
    </message>
    <message>
        <source>this installer was built without a key to verify updates with, so it installs none</source>
        <translation>this installer was built without a key to verify updates with, so it installs none</translation>
    </message>
    <message>
        <source>Update Available</source>
        <translation>Update Available</translation>
    </message>
    <message>
        <source>Update check failed: %1</source>
        <translation>Update check failed: %1</translation>
    </message>
    <message>
        <source>Upgrade</source>
        <translation>Upgrade</translation>
    </message>
    <message>
        <source>Upgrade Complete</source>
        <translation>Upgrade Complete</translation>
    </message>
    <message>
        <source>Upgrade completed successfully.</source>
        <translation>Upgrade completed successfully.</translation>
    </message>
    <message>
        <source>Upgrading Brackmoor from version %1 to %2.
Click Upgrade to begin the upgrade process.</source>
        <translation>Upgrading Brackmoor from version %1 to %2.
Click Upgrade to begin the upgrade process.</translation>
    </message>
    <message>
        <source>Upgrading Brackmoor to a newer version.
Click Upgrade to begin the upgrade process.</source>
        <translation>Upgrading Brackmoor to a newer version.
Click Upgrade to begin the upgrade process.</translation>
    </message>
    <message>
        <source>Waiting for the cancelled installation to stop...</source>
        <translation>Waiting for the cancelled installation to stop...</translation>
    </message>
    <message>
        <source>Warning: You may not have permission to write to this directory.</source>
        <translation>Warning: You may not have permission to write to this directory.</translation>
    </message>
    <message>
        <source>Welcome to the Brackmoor installer.
Please select an installation location and options below.</source>
        <translation>Welcome to the Brackmoor installer.
Please select an installation location and options below.</translation>
    </message>
    <message>
        <source>You are using the latest version of Brackmoor.</source>
        <translation>You are using the latest version of Brackmoor.</translation>
    </message>
    <message>
        <source>You are using the latest version.</source>
        <translation>You are using the latest version.</translation>
    </message>
    <message>
        <source>You may not have permission to write to the selected directory. Would you like to try to request elevated permissions?</source>
        <translation>You may not have permission to write to the selected directory. Would you like to try to request elevated permissions?</translation>
    </message>
    <message>
        <source>No Home Directory</source>
        <translation>No Home Directory</translation>
    </message>
    <message>
        <source>Brackmoor cannot be installed: no home directory was found for your user account (HOME is not set, and the account has none in the user database).</source>
        <translation>Brackmoor cannot be installed: no home directory was found for your user account (HOME is not set, and the account has none in the user database).</translation>
    </message>
    <message>
        <source>Unusable Directory Name</source>
        <translation>Unusable Directory Name</translation>
    </message>
    <message>
        <source>Warning: A name on this path is not UTF-8 text; Brackmoor cannot be installed here.</source>
        <translation>Warning: A name on this path is not UTF-8 text; Brackmoor cannot be installed here.</translation>
    </message>
    <message>
        <source>The installation directory &quot;%1&quot; is a relative path. Please enter a full path that starts with &quot;/&quot;, or with &quot;~/&quot; for a directory in your home directory.</source>
        <translation>The installation directory &quot;%1&quot; is a relative path. Please enter a full path that starts with &quot;/&quot;, or with &quot;~/&quot; for a directory in your home directory.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Brackmoor has been successfully upgraded.</source>
        <translation>Brackmoor has been successfully upgraded.</translation>
    </message>
    <message>
        <source>Permission Error</source>
        <translation>Permission Error</translation>
    </message>
    <message>
        <source>Upgrade Complete</source>
        <translation>Upgrade Complete</translation>
    </message>
</context>
<context>
    <name>UpgradeGenerator</name>
    <message>
        <source>Browse...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>UpdateChecker</name>
    <message>
        <source>No data arrived from the update server for %1 seconds</source>
        <translation>No data arrived from the update server for %1 seconds</translation>
    </message>
</context>
</TS>
