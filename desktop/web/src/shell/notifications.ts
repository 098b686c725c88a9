// The notification client module: the web view's own Notification API.
// Loaded on first use.

export function isPermissionGranted(): boolean {
  return typeof Notification !== 'undefined' && Notification.permission === 'granted';
}

export async function requestPermission(): Promise<NotificationPermission> {
  if (typeof Notification === 'undefined') {
    return 'denied';
  }
  return Notification.requestPermission();
}

export function sendNotification(title: string, body: string): void {
  if (isPermissionGranted()) {
    new Notification(title, { body });
  }
}
