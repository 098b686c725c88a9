// Texts of the People screen: the second-key holders, the two-key rules and
// the waiting time; joined into the one flat dictionary. The code card's
// lines other than its first are those of the Devices screen's card.
export const PEOPLE_TEXTS: Record<string, string> = {
  'people.title': 'People',
  'people.lead': 'Who holds a key, and which actions need two.',
  'people.broken':
    'The two-key settings on this device were changed outside Korva and are not signed by you. Until you save them again, Korva refuses every action they cover.',
  'people.stopped': '{name} stopped holding the second key. Name a new person on People.',

  'people.holders': 'Who holds a key',
  'people.count': '{n} of {max} people',
  'people.you': 'You',
  'people.youLine': 'Owner · this device and your phone',
  'people.youLine.noPhone': 'Owner · this device',
  'people.firstKey': 'First key',
  'people.phoneConnected': 'phone connected',
  'people.phoneNotConnected': 'phone not connected yet',
  'people.connect': 'Connect their phone',
  'people.remove': 'Remove',
  'people.secondKey': 'Second key',

  'people.scan': '{name} scans this code with their phone camera. It works for 5 minutes.',
  'people.pairFailed': 'Could not start. Check the address under More, then try again.',

  'people.name': 'Name',
  'people.role': 'Role (optional)',
  'people.add': 'Add a person',
  'people.facts':
    'A second person gets four facts on their own phone: which rule asked, when you said yes, which device and the deadline. They never see the action itself, your files, your screen or your record.',

  'people.rules': 'When two keys are needed',
  'people.payOver': 'A payment over',
  'people.unit': ' EUR',
  'people.newPayee': 'Any payment to an account Korva has not seen this device pay before',
  'people.publish': 'Publishing or sending in the firm’s name',

  'people.wait': 'If the second person does not answer',
  'people.minutes': '{n} minutes',
  'people.waitLine': 'After {n} minutes Korva says No and writes it down. A missing answer is never a yes.',

  'people.save': 'Save and sign',
  'people.turnOff': 'Turn off two keys',
  'people.addFirst': 'Add one person first: two keys need someone to hold the second.',
  'people.saved': 'Saved and signed on this device.',

  'people.err.needsName': 'Each person needs a name.',
  'people.err.atMostFour': 'Five people at most hold keys: you and four more.',
  'people.err.badHolderId': 'Could not save that person. Remove them and add them again.',
  'people.err.nameTooLong': 'A name is longer than 40 characters. Shorten it, then save again.',
  'people.err.roleTooLong': 'A role is longer than 40 characters. Shorten it, then save again.',
  'people.err.cannotSave': 'Could not save the settings on this device.',
  'people.err.other': 'Could not save.',
};
