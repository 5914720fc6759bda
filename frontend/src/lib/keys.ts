// Key labels of the five global shortcuts, as every screen and the overlay draw them on key caps.
// The desktop shortcuts are Super+Alt combinations.

export type ShortcutName = 'toggle' | 'suggest' | 'pause' | 'interactive' | 'reset';

export const keyLabels: Readonly<Record<ShortcutName, string>> = {
  toggle: 'Super+Alt+S',
  suggest: 'Super+Alt+Space',
  pause: 'Super+Alt+P',
  interactive: 'Super+Alt+O',
  reset: 'Super+Alt+L',
};

/** The shortcuts in the order the shortcut lists show them, with the text key of each name. */
export const shortcutOrder: readonly ShortcutName[] = ['toggle', 'suggest', 'pause', 'interactive', 'reset'];
