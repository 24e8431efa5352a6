// State of the main page shared by the tabs, the event listeners and the core
// services. Tabs set their running flags and start times; the operation id is the
// newest the backend announced.
export const state = {
  selectedIsoPath: '',
  selectedBurnDisk: null,
  selectedBackupDisk: null,
  selectedBackupDestination: '',
  volumeInfo: null,
  selectedDiagnoseDisk: null,
  selectedToolsDisk: null,
  selectedForensicDisk: null,
  // The report of the last successful forensic analysis; both exports read it.
  lastForensicResult: null,
  isBurning: false,
  isBackingUp: false,
  isDiagnosing: false,
  burnCancelled: false,
  backupCancelled: false,
  diagnoseCancelled: false,
  burnStartTime: null,
  backupStartTime: null,
  diagnoseStartTime: null,
  currentOperationId: 0,
  // Counted up by every F3 volume request; a reply to an older one is dropped.
  f3VolumeRequest: 0,
};

export const $ = (id) => document.getElementById(id);
