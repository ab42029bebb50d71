-- What sorvane-snapshots.wxs cannot say to wixl, applied by scripts/package
-- with msibuild, one statement at a time (each ends with a semicolon at the
-- end of a line). @VERSION@ is the product version.

-- On a first install, if the installed program's install fails after it
-- registered the task, Windows Installer removes the program again: the task
-- must go too. A rollback action (0x400 deferred + 0x100 rollback), not
-- impersonated (0x800), return ignored (0x40: there may be no task), of type
-- 34, an executable by its path: schtasks.exe, which is still there when the
-- rollback runs, where the removed program would not be.
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`)
  VALUES ('RemoveTaskOnRollback', 3426, 'System64Folder',
          '"[System64Folder]schtasks.exe" /Delete /TN "Sorvane Snapshots" /F');
-- Sequenced before RunInstall (4020), so that the rollback script holds it
-- whenever RunInstall ran; only on a first install, not where a program was
-- already there (an install by hand, or an upgrade): its rollback restores
-- that program, and its task is to stay.
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`)
  VALUES ('RemoveTaskOnRollback',
          'NOT REMOVE~="ALL" AND NOT SORVANEPROGRAMFOUND AND NOT SORVANEEARLIERCOPYFOUND', 4010);

-- When a removal fails or is cancelled after uninstall ran, Windows Installer
-- brings the program back but nothing would register the task again: the
-- product would stay installed with no hourly run. A rollback action (0x400
-- deferred + 0x100 rollback), not impersonated (0x800), return ignored
-- (0x40), of type 18, the installed program by its file key, which the
-- rollback of RemoveFiles has put back when it runs: install with no options,
-- which keeps the stored settings. Sequenced just before RunUninstall (3490),
-- under the same condition.
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`)
  VALUES ('ReinstallOnRollback', 3410, 'Program', 'install');
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`)
  VALUES ('ReinstallOnRollback', 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE', 3480);

-- The program where install puts it, and the copy earlier versions kept in
-- the data folder.
CREATE TABLE `DrLocator` (`Signature_` CHAR(72) NOT NULL, `Parent` CHAR(72), `Path` CHAR(255),
  `Depth` SHORT PRIMARY KEY `Signature_`, `Parent`, `Path`);
INSERT INTO `Signature` (`Signature`, `FileName`) VALUES ('InstalledProgram', 'sorvane-snapshots.exe');
INSERT INTO `Signature` (`Signature`, `FileName`) VALUES ('EarlierCopy', 'sorvane-snapshots.exe');
INSERT INTO `DrLocator` (`Signature_`, `Path`, `Depth`)
  VALUES ('InstalledProgram', '[ProgramFiles64Folder]Sorvane Snapshots', 0);
INSERT INTO `DrLocator` (`Signature_`, `Path`, `Depth`)
  VALUES ('EarlierCopy', '[CommonAppDataFolder]Sorvane Snapshots', 0);
INSERT INTO `AppSearch` (`Property`, `Signature_`) VALUES ('SORVANEPROGRAMFOUND', 'InstalledProgram');
INSERT INTO `AppSearch` (`Property`, `Signature_`) VALUES ('SORVANEEARLIERCOPYFOUND', 'EarlierCopy');
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('AppSearch', 50);

-- The program is a versioned file: Windows Installer's file versioning rules
-- compare this with the version resource of a copy already there.
UPDATE `File` SET `Version` = '@VERSION@.0', `Language` = '1033' WHERE `File` = 'Program';
-- A file hash is only for unversioned files.
DELETE FROM `MsiFileHash` WHERE `File_` = 'Program';

-- The properties an administrator sets, and the searches, reach the part of
-- the installation that runs as SYSTEM even when a user starts it.
UPDATE `Property`
  SET `Value` = 'NEWERFOUND;OLDERFOUND;KEEPDAYS;KEEPHOURS;KEEPSNAPSHOTS;VOLUME;SORVANEPROGRAMFOUND;SORVANEEARLIERCOPYFOUND'
  WHERE `Property` = 'SecureCustomProperties';
